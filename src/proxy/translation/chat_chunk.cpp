#include "proxy/translation/chat_chunk.hpp"

#include "proxy/translation/translation_util.hpp"

namespace zarvex::proxy::translation {

Value chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason, const Value* usage) {
    Value choice = Value::object();
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    choice["index"] = std::uint64_t{0};
    Value chunk = Value::object();
    Value choices = Value::array();
    choices.push_back(std::move(choice));
    chunk["choices"] = std::move(choices);
    chunk["created"] = std::uint64_t{0};
    chunk["id"] = std::string(id);
    chunk["model"] = std::string(model);
    chunk["object"] = "chat.completion.chunk";
    if (usage) chunk["usage"] = detail::chat_chunk_usage(*usage);
    return chunk;
}

Frame write_chat_chunk(std::string_view id, std::string_view model, Value delta, Value finish_reason,
                       const Value* usage) {
    return write_sse_event(std::nullopt, chat_chunk(id, model, std::move(delta), std::move(finish_reason), usage));
}

}  // namespace zarvex::proxy::translation
