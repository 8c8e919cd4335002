// Helpers for the stream tests: hex constants and a scripted byte source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavorin::testing {

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

// UnevenPieces are the request sizes of the piecewise squeezes: 300 single
// bytes, then sizes that straddle the block boundaries of both rates and AES.
inline std::vector<std::size_t> UnevenPieces(std::size_t total) {
  std::vector<std::size_t> pieces(300, 1);
  const std::size_t pattern[] = {7, 1000, 13, 168, 136, 16, 5, 333};
  std::size_t used = 300;
  for (std::size_t i = 0; used < total; ++i) {
    const std::size_t n = std::min(pattern[i % 8], total - used);
    pieces.push_back(n);
    used += n;
  }
  return pieces;
}

}  // namespace tavorin::testing
