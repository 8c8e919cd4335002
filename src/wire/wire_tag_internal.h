// The tag's layout, written once for WrapWireTag and the one-pass writers.
#pragma once

#include <cstdint>
#include <string>

#include "tavorin/wire_tag.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// AppendTag appends the six tag bytes.
void AppendTag(std::string& out, WireSerializer serializer, WireKind kind, std::uint32_t index);

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
