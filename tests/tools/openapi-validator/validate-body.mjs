// Validates a response body against the JSON schema that an OpenAPI 3.1 document gives for
// one operation's response (path, method, status; application/json), with the document's
// own components in reach of its references; prints the errors and exits 1 when the body
// does not match.
import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const [docFile, path, method, status, bodyFile] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docFile, "utf8"));
const body = JSON.parse(readFileSync(bodyFile, "utf8"));
const schema = doc.paths?.[path]?.[method]?.responses?.[status]?.content?.["application/json"]?.schema;
if (schema === undefined) {
  console.error(`the document has no application/json schema for ${method} ${path} ${status}`);
  process.exit(2);
}
// The references ("#/components/...") resolve against the root, which carries the document's
// components beside the schema.
const ajv = new Ajv2020({ strict: false, allErrors: true });
const validate = ajv.compile({ ...schema, components: doc.components });
if (!validate(body)) {
  console.error(JSON.stringify(validate.errors, null, 2));
  process.exit(1);
}
console.log(`valid: ${method} ${path} ${status}`);
