// Reading the "model" and "response_format" fields out of multipart/form-data uploads:
// the boundary of the content type, and one text field of the body.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "gateway/pipeline/multipart_fields.hpp"
#include "net/http/harness.hpp"
#include "net/http/router.hpp"
#include "support/raw_http.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::pipeline;

namespace {

// A part with the given header lines and content, closed by the line break before the next
// delimiter.
std::string part(const std::string& boundary, const std::string& headers, const std::string& content) {
    // The headers argument carries no final line break, because this adds it together with the
    // blank line. Several headers are joined by "\r\n" inside the argument, as the Content-Type of
    // the audio part shows. The last "\r\n" is not content: it puts the next delimiter at the
    // start of a line, so parts can simply be concatenated.
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
// Name and value go in unescaped. field("bnd", "model", "m") gives "--bnd\r\nContent-Disposition:
// form-data; name="model"\r\n\r\nm\r\n", and an empty value leaves just the line break between the
// blank line and the next delimiter.
std::string field(const std::string& boundary, const std::string& name, const std::string& value) {
    return part(boundary, "Content-Disposition: form-data; name=\"" + name + "\"", value);
}
// Adds no line break in front, so it relies on the text before it to end in one. After part() or
// field() it does; glued to other bytes it becomes the misplaced delimiter that a later test
// builds on purpose.
std::string close(const std::string& boundary) { return "--" + boundary + "--\r\n"; }

// The scan for one name.
MultipartField scan(std::string_view body, std::string_view boundary, std::string_view name) {
    // One name is asked for, so entry 0 belongs to it. Every body that goes through here must also
    // have its delimiters in proper places, which adds a second check to the tests that only look
    // at a value. It is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    MultipartFields found = parse_multipart_parts(body, boundary, {name});
    EXPECT_FALSE(found.misplaced_delimiter);
    return found.fields.at(0);
}
// Keeps apart a field that is empty ("") and one that was not found or not readable (nullopt); the
// count of parts is dropped.
std::optional<std::string> value_of(std::string_view body, std::string_view boundary, std::string_view name) {
    return scan(body, boundary, name).value;
}

}  // namespace

TEST(MultipartBoundary, ContentTypes) {
    // Together the rows fix a strict reading: "boundary" and "Boundary" are accepted, while
    // "BOUNDARY" alone gives nothing yet still counts as a rival to another boundary. An empty
    // parameter does not count, so "boundary=; boundary=second" gives "second". Text inside a
    // quoted value can count as a rival too, as in "a;boundary=b".
    const struct {
        const char* content_type;
        // nullopt stands for no usable boundary, whether it is absent, empty or ambiguous.
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; Boundary=\"q-1\"", "q-1"},
        {"multipart/mixed; boundary=mixed", "mixed"},
        {"multipart/form-data; BOUNDARY=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=; boundary=second", "second"},
        // Two boundaries: parsers differ on which one counts.
        {"multipart/form-data; boundary=first; boundary=second", std::nullopt},
        {"multipart/form-data; boundary=first; BOUNDARY=second", std::nullopt},
        {"multipart/form-data; boundary=first; boundary =second", std::nullopt},
        {"multipart/form-data; boundary=first; boundary*=utf-8''second", std::nullopt},
        {"multipart/form-data; boundary=\"a;boundary=b\"", std::nullopt},
        {"multipart/form-data; BOUNDARY=; boundary=only", "only"},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data;  boundary =x", std::nullopt},  // the name must be followed by "=" at once
        {"multipart/form-data; charset=utf-8;boundary=  spaced  ", "spaced"},
        {"multipart/", std::nullopt},
        {"multipart/x", std::nullopt},  // no boundary parameter at all
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the content type to a failure message, since all rows share the one EXPECT below
        // and the loop goes on after a failure.
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
    }
}

TEST(MultipartFields, FindsTheNamedTextField) {
    const std::string b = "XyZ";
    const std::string audio(4096, '\x9f');  // not UTF-8: file parts are never read
    const std::string body =
        part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav", audio) +
        field(b, "model", "whisper-1") + field(b, "response_format", "text") + close(b);
    // Results stand in the order of the names asked for, one entry for each name, so index 0 is
    // the model and index 1 the format.
    const MultipartFields both = parse_multipart_parts(body, b, {"model", "response_format"});
    // ASSERT stops the test here on a wrong size, since the lines below index into the vector.
    ASSERT_EQ(both.fields.size(), 2u);
    EXPECT_EQ(both.fields[0].value, "whisper-1");
    EXPECT_EQ(both.fields[1].value, "text");
    EXPECT_EQ(value_of(body, b, "language"), std::nullopt);
    EXPECT_EQ(value_of(body, b, "file"), std::nullopt);  // a file part is never a field
    EXPECT_EQ(scan(body, b, "file").parts, 1u);          // but it names one
}

TEST(MultipartFields, EdgeCases) {
    const std::string b = "bnd";
    // Each row is read through value_of, so it also has to pass the check for misplaced delimiters
    // in scan. Bodies therefore start with a delimiter or put "\r\n" before it.
    const struct {
        const char* name;
        std::string body;
        // The value expected for "model". In the row on trailing line breaks, field() adds its own
        // "\r\n" to "m\r\n\r\n", and just that one is removed again. Content that no delimiter
        // ends gives nullopt, not the text up to the end of the body.
        std::optional<std::string> model;
    } cases[] = {
        {"filename= hides a matching name",
         part(b, "Content-Disposition: form-data; name=\"model\"; FILENAME=\"m.txt\"", "no") + close(b),
         std::nullopt},
        {"a parameter ending in name matches too",
         part(b, "Content-Disposition: form-data; xname=\"model\"", "loose") + close(b), "loose"},
        {"the field name is case-sensitive", field(b, "Model", "no") + close(b), std::nullopt},
        {"the header name is not", part(b, "CONTENT-DISPOSITION: form-data; name=\"model\"", "yes") + close(b),
         "yes"},
        {"no content-disposition", part(b, "X-Name: name=\"model\"", "no") + close(b), std::nullopt},
        {"one trailing line break goes, others stay", field(b, "model", "m\r\n\r\n") + close(b), "m\r\n\r\n"},
        {"the first match wins", field(b, "model", "first") + field(b, "model", "second") + close(b), "first"},
        {"the closing delimiter ends the body", close(b) + field(b, "model", "after"), std::nullopt},
        {"headers that are not UTF-8 skip the part",
         part(b, "Content-Disposition: form-data; name=\"model\"; x=\"\xff\"", "skipped") +
             field(b, "model", "next") + close(b),
         "next"},
        {"a value that is not UTF-8 gives none, later parts unseen",
         field(b, "model", "\xc3") + field(b, "model", "later") + close(b), std::nullopt},
        {"a part without a blank line", "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n" + close(b),
         std::nullopt},
        {"no delimiter after the content", "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm",
         std::nullopt},
        {"the delimiter right after the blank line reads as empty",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + close(b), ""},
        {"an empty value", field(b, "model", "") + close(b), ""},
        {"no delimiter at all", "model=whisper", std::nullopt},
        {"a bare delimiter", "--" + b, std::nullopt},
        {"preamble before the first part", "preamble\r\n" + field(b, "model", "m") + close(b), "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_of(c.body, b, "model"), c.model);
    }
}

// What lets a provider's parser read another model than the first one found here: more
// than one part naming it (a parser may keep the last), and a delimiter inside a part's
// content without a line break before it (an RFC 2046 parser does not split there).
TEST(MultipartFields, PartsNamingAFieldAndMisplacedDelimiters) {
    const std::string b = "bnd";
    // The well-formed part whose value is "ok". Rows add a second part after it, so the count
    // shows whether that second one is recognised as naming the field.
    const std::string model_part = field(b, "model", "ok");
    const struct {
        const char* name;
        std::string body;
        // Counts parts that might name the field for some parser, including ones whose value is
        // not read: file parts, headers that are not UTF-8, parts with no blank line. Only an
        // exact name counts, so "models" and a filename of "model" leave it at 1, as does a part
        // after the closing delimiter.
        std::size_t parts;
        // True when a delimiter stands neither at the start of the body nor right after "\r\n".
        // "RIFF--bnd" is such a case, and so is "\n--bnd", because a bare line feed is not enough.
        bool misplaced;
    } cases[] = {
        {"one model field", model_part + close(b), 1, false},
        {"two model fields", model_part + field(b, "model", "forbidden") + close(b), 2, false},
        {"the parameter name in capitals",
         model_part + part(b, "Content-Disposition: form-data; NAME=\"model\"", "forbidden") + close(b), 2, false},
        {"a bare value", model_part + part(b, "Content-Disposition: form-data; name=model", "forbidden") + close(b), 2,
         false},
        {"space around the equals sign",
         model_part + part(b, "Content-Disposition: form-data; name = \"model\"", "forbidden") + close(b), 2, false},
        {"an extended parameter",
         model_part + part(b, "Content-Disposition: form-data; name*=utf-8''model", "forbidden") + close(b), 2, false},
        {"a file part of that name",
         model_part + part(b, "Content-Disposition: form-data; name=\"model\"; filename=\"m\"", "forbidden") + close(b),
         2, false},
        {"a parameter that only looks like filename",
         model_part + part(b, "Content-Disposition: form-data; name=\"model\"; xfilename=\"m\"", "forbidden") +
             close(b),
         2, false},
        {"headers that are not UTF-8",
         model_part + part(b, "Content-Disposition: form-data; name=\"model\"; x=\"\xff\"", "forbidden") + close(b), 2,
         false},
        {"a part cut off by the next delimiter before its blank line",
         model_part + "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n" + close(b), 2, false},
        {"other names that merely contain it",
         model_part + part(b, "Content-Disposition: form-data; name=\"models\"", "x") +
             part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"model\"", "x") + close(b),
         1, false},
        {"after the closing delimiter", model_part + close(b) + field(b, "model", "epilogue"), 1, false},
        {"a delimiter glued to file bytes",
         part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"",
              "RIFF--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nok") +
             field(b, "model", "forbidden") + close(b),
         0, true},
        {"after a bare line feed", "\n" + model_part + close(b), 0, true},
        {"a closing delimiter glued to content", model_part + "x--" + b + "--\r\n", 1, true},
        {"preamble ending in CRLF", "preamble\r\n" + model_part + close(b), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the parser directly, because scan would fail the rows that expect a misplaced
        // delimiter.
        const MultipartFields found = parse_multipart_parts(c.body, b, {"model"});
        EXPECT_EQ(found.misplaced_delimiter, c.misplaced);
        // The count is compared only where the delimiters are in place; in the other rows the flag
        // alone is the expected result.
        if (!c.misplaced) {
            EXPECT_EQ(found.fields[0].parts, c.parts);
        }
    }
}

TEST(MultipartFields, ALargeFilePartBeforeTheField) {
    const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string audio(3 << 20, 'a');
    // Replaces as many bytes as it inserts, so the file stays at 3 MiB. The boundary itself starts
    // with four dashes, so a real delimiter has six; here an "a" comes before the four, and the
    // text must not end the part.
    audio.replace(1000, b.size(), b);  // the boundary text without its "--" inside the file
    const std::string body =
        part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"x.mp3\"", audio) +
        field(b, "model", "whisper-large") + close(b);
    EXPECT_EQ(value_of(body, b, "model"), "whisper-large");
}

namespace {

namespace http = zarvex::net::http;

// A route that reads the whole upload as the audio handlers do and answers the two fields.
http::Router field_echo_router() {
    http::Router router;
    router.post("/upload", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        // An owned copy, so the text stays valid while the coroutine waits for the body.
        const std::string content_type(req.header("content-type").value_or(""));
        http::BodyResult body = co_await req.read_body();
        // A failed read is answered here, so the parser below only ever sees a complete body.
        if (!body) co_return http::body_error_response(body.error());
        const auto boundary = multipart_boundary(content_type);
        if (!boundary) co_return http::Response::text(http::Status::bad_request, "no boundary");
        // The order of this list fixes the indexes used below and the order of the two values in
        // the reply.
        const MultipartFields form = parse_multipart_parts(*body, *boundary, {"model", "response_format"});
        const auto& model = form.fields[0].value;
        const auto& format = form.fields[1].value;
        co_return http::Response::text(http::Status::ok, model.value_or("<none>") + "|" + format.value_or("<none>"));
    });
    // 1 MiB, or 1048576 bytes. The upload of about 200 kB in the next test fits; the last test
    // goes past it.
    router.route_layer(http::body_limit(1 << 20));
    return router;
}

}  // namespace

TEST(MultipartUploads, FieldsOfAnUploadSentInPiecesThatSplitTheDelimiters) {
    http::testing::TestServer server(field_echo_router());
    const std::string b = "splitBOUNDARY42";
    // The format comes before the file and the model after it, the reverse of the order the route
    // asks for. The reply "whisper-1|verbose_json" thus shows that results follow the names asked
    // for and not the body.
    const std::string body = field(b, "response_format", "verbose_json") +
                             part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"",
                                  std::string(200000, '\x01')) +
                             field(b, "model", "whisper-1") + close(b);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        http::testing::Client client(server.port());
        std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n";
        // Content-Length counts the body alone. With chunked encoding the length is not announced,
        // and the zero chunk after the loop marks the end.
        head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        client.send(head);
        // Pieces of 7 bytes around every delimiter, larger ones elsewhere, each its own write.
        std::size_t at = 0;
        while (at < body.size()) {
            const bool near_delimiter = body.find("--" + b, at > 20 ? at - 20 : 0) < at + 40;
            // The bytes left cap the last piece. Inside the loop n is at least 1, which matters
            // for chunked encoding, where a chunk of size 0 would end the body early.
            const std::size_t n = std::min(body.size() - at, near_delimiter ? std::size_t{7} : std::size_t{65536});
            const std::string piece = body.substr(at, n);
            if (chunked) {
                // Room enough for the longest size line: 65536 is "10000" in hex, which with
                // "\r\n" and the terminating null takes 8 bytes.
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                // The "\r\n" after the piece belongs to the chunk framing and is not part of the
                // body, so it cannot be mistaken for the line break before a delimiter.
                client.send(std::string(size) + piece + "\r\n");
            } else {
                client.send(piece);
            }
            at += n;
            // TCP keeps no write boundaries; the pause makes it likelier that the server receives
            // the small pieces separately.
            if (near_delimiter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (chunked) client.send("0\r\n\r\n");
        const auto reply = client.read();
        EXPECT_EQ(reply.result_int(), 200);
        EXPECT_EQ(reply.body(), "whisper-1|verbose_json");
    }
}

TEST(MultipartUploads, MissingFieldsAndAnUploadOverTheLimit) {
    http::testing::TestServer server(field_echo_router());
    const std::string b = "b0";
    // Takes the content type apart from the body, so a test can send a type that does not match
    // what the body holds.
    const auto post = [&](const std::string& content_type, const std::string& body) {
        return zarvex::test::raw_request(server.port(), "POST", "/upload", {"Content-Type: " + content_type}, body);
    };
    // The upload is well formed but has neither field, which is still a normal answer and not an
    // error.
    EXPECT_EQ(post("multipart/form-data; boundary=b0", field(b, "language", "en") + close(b)).body, "<none>|<none>");
    EXPECT_EQ(post("application/json", R"({"model":"whisper-1"})").body, "no boundary");
    // A file part past the body limit: the upload is refused before any field is read.
    const std::string large = part(b, "Content-Disposition: form-data; name=\"file\"; filename=\"big.wav\"",
                                   std::string((1 << 20) + 1, 'a')) +
                              field(b, "model", "whisper-1") + close(b);
    // The file content alone is one byte over the limit, before the headers and the other part are
    // added. 413 is the HTTP status for content that is too large.
    EXPECT_EQ(post("multipart/form-data; boundary=b0", large).status, 413);
}
