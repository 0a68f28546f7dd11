// Validates an OpenAPI document file against the official OpenAPI JSON schema of its
// version with an independent validator; prints the errors and exits 1 when it is not valid.
import { Validator } from "@seriousme/openapi-schema-validator";
import { readFileSync } from "node:fs";

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
const validator = new Validator();
const res = await validator.validate(doc);
if (!res.valid) {
  console.error(JSON.stringify(res.errors, null, 2));
  process.exit(1);
}
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const operations = Object.values(doc.paths).flatMap((item) => Object.keys(item).filter((k) => methods.includes(k)));
console.log(`valid ${validator.version}: ${Object.keys(doc.paths).length} paths, ${operations.length} operations`);
