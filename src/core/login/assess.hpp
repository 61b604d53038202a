// Whether a subscriber's login would be accepted, from the facts the login check gathered: the
// steps staff read from top to bottom and the one-sentence summary. Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::login {

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kNo = "no";
inline constexpr std::string_view kNote = "note";

// "50 Mbps down / 10 up"; a speed that is std::nullopt is empty (none or 0 in the record).
std::string speed_text(const std::optional<std::string>& download, const std::optional<std::string>& upload);

struct Cap {
    std::string action, reset, slow;
};

struct Facts {
    std::string username;
    bool found = false;
    bool directory = false;
    std::string router;  // empty: no router chosen
    std::string status, speed;
    bool password_ok = false;
    std::string password_message;
    std::string usage;        // empty: no usage fact
    std::optional<Cap> cap;   // a cap record that is present and not empty
};

struct Step {
    std::string_view kind;
    std::string text;
};

struct Result {
    bool accepted = false;
    std::vector<Step> steps;
    std::string summary;
};

Result assess(const Facts& f);

}  // namespace core::login
