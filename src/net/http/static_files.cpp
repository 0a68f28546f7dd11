/*
 * Serves a directory tree as an HTTP handler. A request path is decoded and checked by resolve,
 * opened by open_file, and answered with a 304 or with a FileStream that reads the file chunk by
 * chunk while the response is being sent. Whatever cannot be resolved or opened goes to the
 * fallback handler. When a thread pool is configured, both the open and the chunk reads run on it,
 * so the coroutine's own thread does not block on the disk.
 */
#include "net/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/async/ready.hpp"
#include "net/http/owned_fd.hpp"
#include "net/runtime/runtime.hpp"

namespace zarvex::net::http {

namespace {

using Fd = detail::OwnedFd;

// Streams exactly the size measured when the file was opened. Bytes appended later are not sent,
// and a file that shrinks ends in an error rather than a clean end. With 150000 bytes and
// 65536-byte chunks, next() yields 65536, 65536 and 18928 bytes, then the end.
class FileStream final : public BodyStream {
public:
    FileStream(std::shared_ptr<Fd> fd, std::uint64_t size, std::size_t chunk, boost::asio::thread_pool* pool)
        : fd_(std::move(fd)), left_(size), chunk_(chunk), pool_(pool) {}

    boost::asio::awaitable<StreamItem> next() override {
        if (left_ == 0) co_return StreamItem::end();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_));
        // Captures the raw Fd pointer, which stays valid because fd_ holds the descriptor. The
        // loop is needed because one read may return fewer bytes than asked for; EINTR is retried,
        // while end of file or another error stops it and keeps what was already read.
        auto read = [fd = fd_.get(), want]() -> std::string {
            std::string buf(want, '\0');
            std::size_t got = 0;
            while (got < want) {
                ssize_t n = ::read(fd->fd, buf.data() + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            buf.resize(got);
            return buf;
        };
        std::string data;
        if (pool_) {
            data = co_await run_blocking(*pool_, read);
        } else {
            data = read();
        }
        // With left_ above zero, an empty result means the promised length can no longer be met,
        // so it must not look like a normal end. A merely short chunk is still sent, and the next
        // call tries for the rest.
        if (data.empty()) co_return StreamItem::error("file ended early");
        left_ -= data.size();
        co_return StreamItem::data(std::move(data));
    }

private:
    std::shared_ptr<Fd> fd_;
    // Bytes still owed to the client. It drops by what was actually read, not by what was asked
    // for.
    std::uint64_t left_;
    std::size_t chunk_;
    boost::asio::thread_pool* pool_;
};

// Returns -1 for a non-hex character, which lets resolve keep a malformed escape as literal text.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file path below the root for a request path, or nothing when the path is refused
// or names a directory.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view raw) {
    if (raw.empty() || raw.front() != '/' || raw.back() == '/') return std::nullopt;
    std::filesystem::path out = root;
    std::size_t pos = 1;
    while (pos <= raw.size()) {
        std::size_t end = raw.find('/', pos);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view seg = raw.substr(pos, end - pos);
        // Each segment is decoded once, after the split on '/', so an escape cannot create a new
        // separator. "/a%20b/c" gives the segments "a b" and "c", "%zz" stays as it is, and
        // "%252e" becomes the literal text "%2e".
        std::string decoded;
        for (std::size_t i = 0; i < seg.size(); ++i) {
            if (seg[i] == '%' && i + 2 < seg.size() &&
                hexv(seg[i + 1]) >= 0 && hexv(seg[i + 2]) >= 0) {
                decoded.push_back(static_cast<char>(hexv(seg[i + 1]) * 16 + hexv(seg[i + 2])));
                i += 2;
            } else {
                decoded.push_back(seg[i]);
            }
        }
        // The explicit length 3 puts the NUL byte into the set. Refusing a slash also keeps each
        // segment relative; appending an absolute path with /= would replace the root.
        if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
        // Tested on the decoded text, so "%2e%2e" is refused just like "..".
        if (decoded == "..") return std::nullopt;
        // Empty and "." segments are dropped: "/a//./b" resolves to root/a/b.
        if (!decoded.empty() && decoded != ".") out /= decoded;
        if (end == raw.size()) break;
        pos = end + 1;
    }
    return out;
}

// Formats in UTC, as HTTP dates require; time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// Inverse of http_time. Trailing text makes it fail, and timegm reads the fields as UTC whatever
// the local time zone is.
std::optional<std::time_t> parse_http_time(std::string_view s) {
    std::tm tm{};
    std::string tmp(s);
    const char* end = strptime(tmp.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

struct Opened {
    std::shared_ptr<Fd> fd;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
};

std::optional<Opened> open_file(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The holder takes ownership before the checks below, so their early return needs no close of
    // its own.
    auto holder = std::make_shared<Fd>(fd);
    struct stat st {};
    // Asking the descriptor rather than the path makes size and mtime describe the very file that
    // will be read. Directories and other non-regular files end here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Opened{holder, static_cast<std::uint64_t>(st.st_size), st.st_mtime};
}

struct Service {
    std::filesystem::path root;
    std::size_t chunk;
    Handler fallback;
    boost::asio::thread_pool* pool;

    // The coroutine keeps only `this` and a reference to the request, so both the Service and the
    // request must outlive it.
    boost::asio::awaitable<Response> serve(Request& req) const {
        auto path = resolve(root, req.path());
        if (!path) {
            Response res = co_await fallback(req);
            co_return res;
        }
        std::optional<Opened> file;
        if (pool) {
            // Only trivially destructible captures inside the awaited expression: GCC 12
            // destroys some temporaries of co_await expressions twice.
            const std::filesystem::path* p = &*path;
            file = co_await run_blocking(*pool, [p] { return open_file(*p); });
        } else {
            file = open_file(*path);
        }
        if (!file) {
            Response res = co_await fallback(req);
            co_return res;
        }
        std::string last_modified = http_time(file->mtime);
        if (auto ims = req.header(beast_http::field::if_modified_since)) {
            auto t = parse_http_time(*ims);
            // Both sides are whole seconds, so a client that echoes Last-Modified gets the 304. A
            // date that does not parse is ignored and the file is sent in full.
            if (t && file->mtime <= *t) {
                Response r(Status::not_modified);
                r.set_header("last-modified", last_modified);
                co_return r;
            }
        }
        Response r = Response::stream(Status::ok, std::make_unique<FileStream>(file->fd, file->size, chunk, pool), file->size);
        r.set_header("content-type", content_type_for(path->filename().string()));
        r.set_header("last-modified", last_modified);
        co_return r;
    }
};

}  // namespace

// Looks at the text after the last dot, ignoring ASCII case: "Page.HTML" is text/html, while
// "a.tar.gz" looks up "gz" and falls through to the default, as does a name ending in a dot. The
// returned view refers to a string literal, so it never dangles.
std::string_view content_type_for(std::string_view name) {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"json", "application/json"},
        {"map", "application/json"},  {"txt", "text/plain"},
        {"xml", "text/xml"},          {"svg", "image/svg+xml"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},       {"ico", "image/x-icon"},
        {"avif", "image/avif"},       {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},   {"webmanifest", "application/manifest+json"},
        {"mp4", "video/mp4"},         {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"csv", "text/csv"},          {"md", "text/markdown"},
    };
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto& [e, type] : table) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

Handler static_files(StaticFilesOptions options) {
    auto svc = std::make_shared<Service>();
    std::error_code ec;
    svc->root = options.root.is_absolute() ? options.root : std::filesystem::absolute(options.root, ec);
    // A zero chunk would make each read come back empty, which FileStream reports as a file that
    // ended early.
    svc->chunk = options.chunk_size == 0 ? 64 * 1024 : options.chunk_size;
    svc->fallback = options.fallback ? std::move(options.fallback)
                                     : Handler([](Request&) { return ready(Response(Status::not_found)); });
    // Not owned: the pool must outlive the handler and the streams it hands out.
    svc->pool = options.blocking;
    // A plain lambda, not a coroutine: it passes on the awaitable from serve, and its captured svc
    // is what keeps the Service alive.
    return [svc](Request& req) -> boost::asio::awaitable<Response> {
        if (req.method() != Verb::get && req.method() != Verb::head) {
            Response r(Status::method_not_allowed);
            r.set_header("allow", "GET,HEAD");
            return ready(std::move(r));
        }
        return svc->serve(req);
    };
}

}  // namespace zarvex::net::http
