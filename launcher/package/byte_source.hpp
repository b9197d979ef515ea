#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace orvo {

// The next piece of a byte stream (valid until the next call); empty at the end of the data.
using ReadPiece = std::function<std::expected<std::span<const std::byte>, std::string>()>;

}  // namespace orvo
