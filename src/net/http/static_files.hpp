#pragma once
// Serving the files of a directory: GET and HEAD only (other methods get 405 with
// "Allow: GET,HEAD"), content type by extension, bodies streamed in fixed-size chunks,
// Last-Modified with If-Modified-Since (304). A path that names no regular file, a
// directory, or a path that tries to leave the root (a ".." segment, an encoded slash or
// backslash, a backslash, a NUL byte) goes to the fallback.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "net/http/router.hpp"

namespace zarvex::net::http {

struct StaticFilesOptions {
    std::filesystem::path root;           // relative paths are taken from the working directory
    std::size_t chunk_size = 64 * 1024;
    Handler fallback;                     // default: 404 with an empty body
    boost::asio::thread_pool* blocking = nullptr;  // file reads run here when given
};

Handler static_files(StaticFilesOptions options);

// The content type for a file name, by extension ("application/octet-stream" otherwise).
std::string_view content_type_for(std::string_view file_name);

}  // namespace zarvex::net::http
