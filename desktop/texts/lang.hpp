#pragma once

namespace skyloom {

// The interface languages.
enum class Lang { En = 0, Zh = 1 };

}  // namespace skyloom
