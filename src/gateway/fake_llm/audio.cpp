// The audio endpoints of the built-in model: speech answers a silent 8 kHz 8-bit mono WAV
// (100 bytes of sound per input word, at most 8000); transcription and translation answer
// the fixed reply as plain text or as {"text": ...}.

#include "gateway/fake_llm/fake_llm.hpp"
#include "gateway/fake_llm/internal.hpp"

namespace zarvex::gateway::fake_llm {
namespace {

constexpr std::uint64_t kBytesPerWord = 100;
constexpr std::uint64_t kMaxDataBytes = 8000;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

std::string silent_wav(std::uint32_t data_bytes) {
    std::string wav;
    wav.reserve(44 + data_bytes);
    wav.append("RIFF");
    put_u32(wav, data_bytes + 36);
    wav.append("WAVE");
    wav.append("fmt ");
    put_u32(wav, 16);    // format chunk size
    put_u16(wav, 1);     // PCM
    put_u16(wav, 1);     // one channel
    put_u32(wav, 8000);  // samples per second
    put_u32(wav, 8000);  // bytes per second
    put_u16(wav, 1);     // bytes per sample frame
    put_u16(wav, 8);     // bits per sample
    wav.append("data");
    put_u32(wav, data_bytes);
    wav.append(data_bytes, static_cast<char>(0x80));  // silence in unsigned 8-bit PCM
    return wav;
}

}  // namespace

Response fake_speech(const Value& body, const FakeContext&) {
    auto input = body.is_object() ? body.find("input") : body.end();
    if (!body.is_object() || input == body.end() || !input->is_string() || input->get_ref<const std::string&>().empty()) {
        return missing_parameter("missing 'input' field", "input");
    }
    const std::uint64_t words = count_words(input->get_ref<const std::string&>());
    const std::uint64_t n = words >= kMaxDataBytes / kBytesPerWord ? kMaxDataBytes : words * kBytesPerWord;
    return Response::bytes(net::http::Status::ok, silent_wav(static_cast<std::uint32_t>(n)), "audio/wav");
}

Response fake_text_response(std::optional<std::string_view> response_format) {
    if (response_format && *response_format == "text") {
        return Response::text(net::http::Status::ok, std::string(FAKE_REPLY_TEXT));
    }
    Value answer = Value::object();
    answer["text"] = std::string(FAKE_REPLY_TEXT);
    return fake_json_response(answer);
}

}  // namespace zarvex::gateway::fake_llm
