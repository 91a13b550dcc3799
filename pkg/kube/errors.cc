/*
 * Packs a Kubernetes reason and HTTP code into the serialized details of a gRPC status and reads
 * them back from there. ApiError builds its nested messages from the inside out, since each one's
 * length has to be written before its bytes. HttpCodeOf and IsNotFound both go through ReadInfo,
 * which unwraps the same layers with one Reader each. Malformed input raises no error: reading
 * that layer stops there, and the fields already found still count.
 */
#include "pkg/kube/errors.h"

#include <cstdint>
#include <optional>

namespace tarnix::kube {
namespace {

constexpr std::string_view kDomain = "k8s.io";
constexpr std::string_view kErrorInfoType = "type.googleapis.com/google.rpc.ErrorInfo";

// Minimal protobuf wire writing and reading for google.rpc.Status / Any / ErrorInfo.
void PutVarint(std::string& out, uint64_t v) {
  // Seven bits a byte, lowest first, the high bit meaning that more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutBytes(std::string& out, int field, std::string_view bytes) {
  // Wire type 2 marks a length-prefixed value, so field 3 gets the key 3 << 3 | 2 = 26.
  PutVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

struct Field {
  int number = 0;
  int wire = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::optional<Field> Next() {
    if (pos_ >= in_.size()) return std::nullopt;
    auto key = Varint();
    if (!key) return std::nullopt;
    Field f;
    f.number = static_cast<int>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    if (f.wire == 0) {
      auto v = Varint();
      if (!v) return std::nullopt;
      f.varint = *v;
    } else if (f.wire == 2) {
      auto n = Varint();
      // Comparing with what is left, rather than adding the length to pos_, cannot overflow
      // however large the length is.
      if (!n || *n > in_.size() - pos_) return std::nullopt;
      f.bytes = in_.substr(pos_, *n);
      pos_ += *n;
    } else {
      return std::nullopt;
    }
    return f;
  }

 private:
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    // Ten bytes at most, at shifts 0 to 63; input that ends mid-number or runs longer gives
    // nullopt.
    for (int shift = 0; shift < 64 && pos_ < in_.size(); shift += 7) {
      auto b = static_cast<unsigned char>(in_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

struct Info {
  std::string reason;
  int code = 0;
};

// Reads the ErrorInfo of the Kubernetes domain out of a status's details.
std::optional<Info> ReadInfo(const grpc::Status& status) {
  const std::string& details = status.error_details();
  if (details.empty()) return std::nullopt;
  Reader outer(details);
  while (auto f = outer.Next()) {
    if (f->number != 3 || f->wire != 2) continue;
    std::string_view type_url, value;
    Reader any(f->bytes);
    while (auto a = any.Next()) {
      if (a->number == 1 && a->wire == 2) type_url = a->bytes;
      if (a->number == 2 && a->wire == 2) value = a->bytes;
    }
    if (type_url != kErrorInfoType) continue;
    Info info;
    std::string_view domain;
    Reader ei(value);
    while (auto e = ei.Next()) {
      if (e->wire != 2) continue;
      if (e->number == 1) info.reason = std::string(e->bytes);
      if (e->number == 2) domain = e->bytes;
      if (e->number == 3) {
        std::string_view k, v;
        Reader entry(e->bytes);
        while (auto m = entry.Next()) {
          if (m->number == 1 && m->wire == 2) k = m->bytes;
          if (m->number == 2 && m->wire == 2) v = m->bytes;
        }
        if (k == "code") {
          int code = 0;
          for (char c : v) {
            // Stops at the first non-digit, so "40x" gives 40, and once code exceeds 100000, which
            // keeps the multiplication within int.
            if (c < '0' || c > '9' || code > 100000) break;
            code = code * 10 + (c - '0');
          }
          info.code = code;
        }
      }
    }
    // Checked only after the whole message, as fields may come in any order; another domain moves
    // on to the next detail.
    if (domain == kDomain) return info;
  }
  return std::nullopt;
}

}  // namespace

grpc::Status ApiError(std::string_view reason, int http_code, const std::string& message) {
  std::string entry;
  PutBytes(entry, 1, "code");
  PutBytes(entry, 2, std::to_string(http_code));
  std::string info;
  if (!reason.empty()) PutBytes(info, 1, reason);
  PutBytes(info, 2, kDomain);
  PutBytes(info, 3, entry);
  std::string any;
  PutBytes(any, 1, kErrorInfoType);
  PutBytes(any, 2, info);
  std::string details;
  PutVarint(details, 1 << 3 | 0);
  PutVarint(details, static_cast<uint64_t>(grpc::StatusCode::UNKNOWN));
  PutBytes(details, 2, message);
  PutBytes(details, 3, any);
  return grpc::Status(grpc::StatusCode::UNKNOWN, message, details);
}

int HttpCodeOf(const grpc::Status& status) {
  auto info = ReadInfo(status);
  return info ? info->code : 0;
}

bool IsNotFound(const grpc::Status& status) {
  auto info = ReadInfo(status);
  // The code decides only when the reason is empty: a 404 with some other reason gives false.
  return info && (info->reason == "NotFound" || (info->reason.empty() && info->code == 404));
}

}  // namespace tarnix::kube
