/*
 * Formats two speeds as rate text; 0 up and 50 down give "1M/50M".
 */
#include "core/caps/caps.hpp"

namespace core::caps {

std::string rate_text(std::int64_t up, std::int64_t down) {
    std::string out = std::to_string(router_speed(up));
    out += "M/";
    out += std::to_string(router_speed(down));
    out += 'M';
    return out;
}

}  // namespace core::caps
