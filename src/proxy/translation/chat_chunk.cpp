#include "proxy/translation/chat_chunk.hpp"

#include "core/json/writer.hpp"
#include "proxy/translation/translation_util.hpp"

namespace zarvex::proxy::translation {

Frame write_chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage) {
    // The chunk's members written in their key order, without building the tree.
    Frame out;
    out.reserve(512);
    out.append("data: {\"choices\":[{\"delta\":");
    core::json::append_value(out, delta);
    out.append(",\"finish_reason\":");
    core::json::append_value(out, finish_reason);
    out.append(",\"index\":0}],\"created\":0,\"id\":");
    core::json::append_string(out, id);
    out.append(",\"model\":");
    core::json::append_string(out, model);
    out.append(",\"object\":\"chat.completion.chunk\"");
    if (usage) {
        out.append(",\"usage\":");
        core::json::append_value(out, detail::chat_chunk_usage(*usage));
    }
    out.append("}\n\n");
    return out;
}

ChatChunkView view_chat_chunk(const Value& chunk) {
    using namespace detail;
    ChatChunkView v;
    if (chunk_error(chunk)) v.error_chunk = &chunk;
    v.id = at(chunk, "id");
    v.model = at(chunk, "model");
    v.usage = at(chunk, "usage");
    const Value* choice = first_choice(chunk);
    v.delta = at(choice, "delta");
    v.finish = at(choice, "finish_reason");
    return v;
}

}  // namespace zarvex::proxy::translation
