/*
 * Turns a complete upstream answer into the client's protocol, taking one of two paths. A buffered
 * event stream runs through a StreamTranslator and its frames are joined into one string; any
 * other body is parsed as JSON and handed to the converter that find_translator picks for the
 * pair. The two translate_response overloads share this conversion and differ only in how they
 * hand back an unconverted body.
 */
#include "proxy/translation/response.hpp"

#include <limits>

#include "core/json/writer.hpp"
#include "proxy/translation/json_body.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {

std::optional<std::string> translated_response_body(ProtocolRoute route, std::string_view body, bool event_stream) {
    if (route.client == route.upstream) return std::nullopt;
    if (event_stream) {
        // A buffered stream is whole already: no bound on the last event.
        StreamTranslator translator(route, std::numeric_limits<std::size_t>::max());
        Frames frames;
        (void)translator.feed_into(body, frames);
        Frames tail = translator.finish();
        std::size_t size = 0;
        for (const auto& f : frames) size += f.size();
        for (const auto& f : tail) size += f.size();
        std::string out;
        out.reserve(size);
        for (const auto& f : frames) out += f;
        for (const auto& f : tail) out += f;
        return out;
    }
    // An event stream yields a string even when no frames came out; only this JSON path can still
    // report nothing, for unparsable text or a pair without a row.
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    const TranslatorRow* row = find_translator(route.client, route.upstream);
    if (!row) return std::nullopt;
    return core::json::to_text(row->convert_response(std::move(*parsed)));
}

std::string translate_response(ProtocolRoute route, std::string body, bool event_stream) {
    auto out = translated_response_body(route, body, event_stream);
    return out ? std::move(*out) : std::move(body);
}

std::shared_ptr<const std::string> translate_response(ProtocolRoute route, const std::shared_ptr<const std::string>& body,
                                                      bool event_stream) {
    if (!body) return body;
    auto out = translated_response_body(route, *body, event_stream);
    // Returning the same pointer spares a copy of an unconverted body.
    return out ? std::make_shared<const std::string>(std::move(*out)) : body;
}

}  // namespace zarvex::proxy::translation
