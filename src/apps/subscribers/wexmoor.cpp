// Whether a subscriber's login would be accepted, and at which speed: the login check page
// gathers the facts, and `assess` walks its five points (status, allowance, password, router,
// directory) in order, every one of them, and words the outcome. The rules and texts are
// core::login; this file reads the facts record into it.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/login/assess.hpp"

#include <optional>
#include <string>

namespace {
using namespace pybind11::literals;
namespace login = core::login;

// A speed as the record stores it: empty (None or 0) is no limit, anything else its own text.
std::optional<std::string> speed_of(py::handle v) {
    if (v.is_none() || glue::eq(v, py::int_(0))) return std::nullopt;
    return glue::str_utf8(v);
}

py::str speed_text(py::object download_mbps, py::object upload_mbps) {
    return glue::from_utf8(login::speed_text(speed_of(download_mbps), speed_of(upload_mbps)));
}

py::dict assess(py::object facts) {
    login::Facts f;
    f.username = glue::str_utf8(facts["username"]);
    f.found = glue::truthy(facts["found"]);
    if (f.found) {
        f.status = glue::str_utf8(facts["status"]);
        f.speed = glue::str_utf8(facts["speed"]);
        std::vector<py::object> password = glue::unpack(facts["password"], 2);
        f.password_ok = glue::truthy(password[0]);
        f.password_message = glue::str_utf8(password[1]);
        f.directory = glue::truthy(facts.attr("get")("directory", false));
        py::object router = facts.attr("get")("router");
        if (glue::truthy(router)) f.router = glue::str_utf8(router);
        py::object usage = facts.attr("get")("usage");
        if (glue::truthy(usage)) f.usage = glue::str_utf8(usage);
        py::object cap = facts.attr("get")("cap");
        if (glue::truthy(cap))
            f.cap = login::Cap{glue::str_utf8(cap["action"]), glue::str_utf8(cap["reset"]), glue::str_utf8(cap["slow"])};
    }
    login::Result r = login::assess(f);
    py::list steps;
    for (const login::Step& s : r.steps)
        steps.append(py::make_tuple(glue::from_utf8(s.kind), glue::from_utf8(s.text)));
    return py::dict("accepted"_a = r.accepted, "steps"_a = steps, "summary"_a = glue::from_utf8(r.summary));
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("OK") = py::str(std::string(login::kOk));
    m.attr("NO") = py::str(std::string(login::kNo));
    m.attr("NOTE") = py::str(std::string(login::kNote));
    m.def("speed_text", &speed_text, "download_mbps"_a, "upload_mbps"_a,
          "\"50 Mbps down / 10 up\"; \"no speed limit\" when both are empty.");
    m.def("assess", &assess, "facts"_a, "{accepted, steps, summary} for the facts of one login check.");
}
