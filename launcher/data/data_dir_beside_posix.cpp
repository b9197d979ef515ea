#include "launcher/data/data_dir_beside.hpp"

namespace orvo {

std::filesystem::path data_dir_beside(const std::filesystem::path& beside) {
    return beside;
}

}  // namespace orvo
