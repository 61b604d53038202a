// The login check page: a staff member with write access types a subscriber's user name and
// password, may pick one of the Organization's routers, and reads whether that RADIUS login
// would be accepted, why, and at which speed. Nothing is sent to FreeRADIUS or a router: the page
// gathers the facts from the stored records (`_facts`), tests the password the way FreeRADIUS
// checks it (`_check_password`: the directory through apps.accounts.havrento, or the local
// Cleartext-Password row), lets apps.subscribers.wexmoor assess them, and logs one warning line
// per check on "apps.subscribers.check", never with the password.
//
// Beyond the plain page:
// - the logged user name has its control characters escaped, so posted text cannot forge log
//   lines;
// - a subscriber without a plan still gets a page: no speed limit, no usage, no cap;
// - a user name that holds a NUL is not found without a query (PostgreSQL would refuse it);
// - a typed password is compared with the stored one byte for byte even when it holds a lone
//   surrogate (which strict UTF-8 cannot encode), so no typed text raises.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>
#include <glue/text.hpp>

#include "core/login/check.hpp"

#include <string>

namespace {
using namespace pybind11::literals;
namespace login = core::login;

glue::Lazy render{"django.shortcuts:render"};
glue::Lazy getLogger{"logging:getLogger"};
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late write_required{"apps.accounts.permissions:write_required"};
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late Nas{"apps.radius.models:Nas"};
glue::Late RadCheck{"apps.radius.models:RadCheck"};
glue::Late OrgLdap{"apps.accounts.dorvanth:OrgLdap"};
glue::Late havrento{"apps.accounts.havrento"};
glue::Late allowance{"apps.subscribers.allowance"};
glue::Late wexmoor{"apps.subscribers.wexmoor"};
glue::Late usage{"apps.subscribers.usage"};
// The name this module publishes (tests replace it), and its own.
glue::Late Subscriber{":Subscriber"};
glue::Late log{":log"};
glue::Late facts_{":_facts"};
glue::Late check_password_{":_check_password"};

const char* const TEMPLATE = "subscribers/check_login.html";
constexpr const char* kSettings[] = {"server_host", "port", "security", "ca_certificate", "verify_certificate",
                                     "bind_dn", "bind_password", "search_base", "username_attribute"};

py::tuple _check_password(py::object org, py::object subscriber, py::object password, py::object directory) {
    if (!glue::truthy(password)) return glue::ok_message(false, havrento.attr("MSG_EMPTY_PASSWORD"));
    py::object username = subscriber.attr("username");
    if (glue::truthy(directory)) {
        py::object cfg = glue::getattr_or(org, "ldap_config");
        if (cfg.is_none()) return glue::ok_message(false, glue::from_utf8(login::kNoDirectorySettings));
        py::dict fields("org_id"_a = org.attr("id"));
        for (const char* f : kSettings) fields[f] = cfg.attr(f);
        return havrento.attr("check_password")(OrgLdap(**fields), username, password);
    }
    py::object stored = glue::objects(RadCheck)
                            .attr("filter")("username"_a = username, "attribute"_a = "Cleartext-Password")
                            .attr("order_by")("pk")
                            .attr("values_list")("value", "flat"_a = true)
                            .attr("first")();
    if (stored.is_none()) return glue::ok_message(false, glue::from_utf8(login::kNoLocalPassword));
    bool same = login::same_secret(glue::str_utf8(stored), glue::str_utf8(password));
    return glue::ok_message(same, glue::from_utf8(same ? login::kPasswordCorrect : login::kPasswordWrong));
}

py::dict _facts(py::object org, py::object username, py::object password, py::object router) {
    py::object subscriber = glue::holds_nul(username)
                                ? py::object(py::none())  // no stored user name holds one
                                : glue::objects(Subscriber)
                                      .attr("filter")("organization"_a = org, "username"_a = username)
                                      .attr("select_related")("plan")
                                      .attr("order_by")("pk")
                                      .attr("first")();
    bool directory = glue::eq(org.attr("auth_backend"), Organization.attr("AuthBackend").attr("LDAP"));
    py::dict facts("username"_a = username, "found"_a = py::bool_(!subscriber.is_none()),
                   "directory"_a = py::bool_(directory),
                   "router"_a = router.is_none() ? py::object(py::none()) : py::object(router.attr("shortname")));
    if (subscriber.is_none()) return facts;

    py::object w = wexmoor.get();
    // The host's record requires a plan; should one be missing all the same, the login has no
    // speed limit and no allowance rules here, and no usage is summed.
    py::object plan = glue::getattr_or(subscriber, "plan");
    facts["status"] = subscriber.attr("status");
    facts["speed"] = plan.is_none() ? w.attr("speed_text")(py::none(), py::none())
                                    : w.attr("speed_text")(plan.attr("download_mbps"), plan.attr("upload_mbps"));
    facts["password"] = check_password_(org, subscriber, password, py::bool_(directory));
    if (plan.is_none()) {
        facts["cap"] = py::none();
        return facts;
    }
    py::list only;
    only.append(subscriber);
    py::object totals = allowance.attr("period_usage")(org, only).attr("get")(subscriber.attr("username"));
    if (!totals.is_none() && (glue::truthy(plan.attr("data_cap_gb")) || glue::truthy(plan.attr("time_cap_hours"))))
        facts["usage"] = usage.attr("describe_all")(totals["used"], plan.attr("data_cap_gb"), totals["seconds"],
                                                    plan.attr("time_cap_hours"), totals["reset"]);
    py::object cap = py::none();
    if (glue::truthy(subscriber.attr("capped_period")) && !totals.is_none()) {
        py::object reset = totals["reset"];
        cap = py::dict("action"_a = plan.attr("cap_action"),
                       "reset"_a = glue::from_utf8(
                           login::reset_day(reset.attr("day").cast<int>(), reset.attr("month").cast<int>())),
                       "slow"_a = w.attr("speed_text")(plan.attr("cap_slow_download_mbps"),
                                                       plan.attr("cap_slow_upload_mbps")));
    }
    facts["cap"] = cap;
    return facts;
}

py::object check_login(py::object request) {
    py::object org = get_organization(request);
    py::list routers = org.is_none() ? py::list()
                                     : py::list(glue::objects(Nas)
                                                    .attr("filter")("organization"_a = org)
                                                    .attr("order_by")("shortname"));
    py::object result = py::none();
    py::object checked = py::str("");
    auto check = [&](py::object post) {
        if (org.is_none()) return;  // no Organization: the empty form, whatever was posted
        checked = post.attr("get")("username", "").attr("strip")();
        py::object password = post.attr("get")("password", "");
        py::object key = post.attr("get")("router", "");
        py::object router = py::none();
        for (py::handle r : routers) {
            if (glue::eq(py::str(r.attr("pk")), key)) {
                router = py::reinterpret_borrow<py::object>(r);
                break;
            }
        }
        result = wexmoor.attr("assess")(facts_(org, checked, password, router));
        py::object where = router.is_none() ? py::object(py::str(""))
                                            : py::object(glue::pct(" (router %s)", router.attr("shortname")));
        log.attr("warning")(glue::from_utf8(login::kLogLine),
                            glue::to_str(login::log_safe(glue::code_points(py::str(checked)))),
                            request.attr("user").attr("username"), where,
                            glue::truthy(result["accepted"]) ? "accepted" : "refused");
    };
    return glue::pages::result_page(request, check, [&] {
        return render(request, TEMPLATE,
                      py::dict("organization"_a = org, "routers"_a = routers, "result"_a = result,
                               "checked_username"_a = checked));
    });
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The login check page: would a subscriber's RADIUS login be accepted, why, and at which speed.";
    glue::publish(m, {{"Subscriber", "apps.subscribers.models:Subscriber"}});
    glue::load(render, getLogger, get_organization, write_required, Organization, Nas, RadCheck, OrgLdap, havrento,
               allowance, wexmoor, usage);
    m.attr("log") = getLogger("apps.subscribers.check");

    m.def("_check_password", &_check_password, "org"_a, "subscriber"_a, "password"_a, "directory"_a,
          "(ok, message): whether FreeRADIUS would accept this password for the subscriber.");
    m.def("_facts", &_facts, "org"_a, "username"_a, "password"_a, "router"_a,
          "The facts of one login check, for wexmoor.assess.");
    glue::def_decorated(m, "check_login", {write_required}, &check_login, "request"_a);
}
