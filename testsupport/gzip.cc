/*
 * Compresses and restores whole buffers with zlib in the gzip format: Gzip sizes its output up
 * front and throws on failure, while Gunzip, which cannot know its output size, grows it chunk by
 * chunk and reports bad input as a status.
 */
#include "testsupport/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace tarnix::testsupport {
namespace {

// windowBits for deflateInit2/inflateInit2: the largest window, with a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

std::string Gzip(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  const int finished = deflate(&stream, Z_FINISH);
  // Cuts off the zero bytes left over from the bound.
  out.resize(stream.total_out);
  // Frees zlib's state before the check, so that the throw does not leak it.
  deflateEnd(&stream);
  if (finished != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

StatusOr<std::string> Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return InternalError("gunzip: inflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16 << 10];
  int result = Z_OK;
  // A pass adds at most 16384 bytes, so 40000 bytes of text come out as 16384, 16384 and 7232.
  // inflate returns Z_OK while it makes progress; input that is empty or cut short ends the loop
  // with Z_BUF_ERROR.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - stream.avail_out);
  }
  // Z_BUF_ERROR: the input ended before the stream did.
  const std::string reason = stream.msg != nullptr ? stream.msg : "truncated stream";
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return InvalidArgumentError("gunzip: not a complete gzip stream: " + reason);
  return out;
}

}  // namespace tarnix::testsupport
