// The part of the protobuf wire format that the core's data files use:
// varints and length-delimited fields. Fields are written in ascending
// order and fields holding their zero value are left out, as proto3's own
// encoder does; the core's reader also relies on each entry opening with
// its country code (field 1), which the callers keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace geodata::wire {

inline void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Wire types: 0 is a varint, 2 a length-delimited run of bytes.
inline void Tag(std::string& out, int field, int wire_type) {
  Varint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type));
}

// A string, a bytes field or an embedded message.
inline void Bytes(std::string& out, int field, std::string_view bytes) {
  Tag(out, field, 2);
  Varint(out, bytes.size());
  out.append(bytes);
}

// A uint32 or an enum.
inline void Uint(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  Tag(out, field, 0);
  Varint(out, v);
}

}  // namespace geodata::wire
