// Two read-only reports: the top users by data and by connected time, and the log of the latest
// login attempts that concern the Organization, each explained in one sentence.
//
// Accounting rows and login attempts carry no Organization: the Organization's user names enter
// every query as a subquery. The connection log also shows attempts that came through one of the
// Organization's own routers, whatever the user name; router display names come from one query
// for all the rows shown.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/net/addresses.hpp"

namespace {
using namespace pybind11::literals;

glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy F{"django.db.models:F"};
glue::Lazy Q{"django.db.models:Q"};
glue::Lazy Sum{"django.db.models:Sum"};
glue::Lazy builtin_round{"builtins:round"};
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late Nas{"apps.radius.models:Nas"};
glue::Late RadAcct{"apps.radius.models:RadAcct"};
glue::Late RadPostAuth{"apps.radius.models:RadPostAuth"};
glue::Late reasons{"apps.subscribers.reasons"};
glue::Late subscriber_usernames{"apps.subscribers.scoping:subscriber_usernames"};
// The name this module publishes (tests replace it).
glue::Late render{":render"};

constexpr double kBytesPerGb = 1073741824.0;  // reports show binary units
constexpr double kSecondsPerHour = 3600.0;

// `total / unit` as a double, rounded as the interpreter rounds a float to `digits` decimals.
// The database may hand a sum back as a Decimal: the total stays a whole number (int).
py::object scaled(py::dict row, const char* total, double unit, int digits) {
    py::object value = row[total];
    if (!value.is_none()) {
        value = glue::int_of(value);
        row[total] = value;
    }
    double amount = value.is_none() ? 0.0 : py::float_(value).cast<double>();
    return builtin_round(py::float_(amount / unit), digits);
}

py::list ranking(py::handle rows, const char* total, py::object sum, const char* key, double unit, int digits) {
    py::dict annotate;
    annotate[total] = sum;
    py::dict present;
    present[py::str(std::string(total) + "__isnull")] = false;
    py::list out(rows.attr("values")("username")
                     .attr("annotate")(**annotate)
                     .attr("filter")(**present)
                     .attr("order_by")(py::str("-" + std::string(total)))[py::slice(0, 20, 1)]);
    for (py::handle r : out) {
        py::dict row = py::reinterpret_borrow<py::dict>(r);
        row[key] = scaled(row, total, unit, digits);
    }
    return out;
}

py::object top_users(py::object request) {
    py::object rows = glue::objects(RadAcct).attr("filter")("username__in"_a = subscriber_usernames(get_organization(request)));
    py::list by_bandwidth = ranking(rows, "total_bytes", Sum(F("acctinputoctets") + F("acctoutputoctets")), "total_gb",
                                    kBytesPerGb, 2);
    py::list by_time = ranking(rows, "total_seconds", Sum("acctsessiontime"), "total_hours", kSecondsPerHour, 1);
    return render(request, "subscribers/top_users.html", py::dict("by_bandwidth"_a = by_bandwidth, "by_time"_a = by_time));
}

py::object connection_log(py::object request) {
    py::object org = get_organization(request);
    py::object names = subscriber_usernames(org);
    // The Organization's own router addresses. A name that is no plain IP address (a host name
    // typed as a router's address) can never equal an attempt's address, and an address column
    // of type inet would refuse it with an error: it is left out.
    py::list own;
    if (!org.is_none()) {
        for (py::handle nasname : glue::objects(Nas).attr("filter")("organization"_a = org).attr("values_list")(
                 "nasname", "flat"_a = true))
            if (PyUnicode_Check(nasname.ptr()) && core::net::is_ip_address(glue::utf8(nasname))) own.append(nasname);
    }
    py::list attempts(glue::objects(RadPostAuth)
                          .attr("filter")(Q("username__in"_a = names) | Q("nasipaddress__in"_a = own))
                          .attr("order_by")("-authdate")[py::slice(0, 100, 1)]);
    py::set addresses;
    for (py::handle a : attempts) {
        py::object address = a.attr("nasipaddress");
        if (glue::truthy(address)) addresses.add(address);
    }
    py::dict router_names;
    if (!org.is_none() && !addresses.empty()) {
        for (py::handle pair : glue::objects(Nas)
                                   .attr("filter")(Q("organization"_a = org) | Q("organization__isnull"_a = true),
                                                   "nasname__in"_a = addresses)
                                   .attr("values_list")("nasname", "shortname"))
            router_names[glue::item(pair, 0)] = glue::item(pair, 1);  // a later pair wins
    }
    py::object explain = reasons.attr("explain");
    py::list results;
    for (py::handle a : attempts) {
        py::object address = a.attr("nasipaddress");
        py::object router = py::str("");
        if (glue::truthy(address)) router = router_names.attr("get")(address, address);
        results.append(py::dict("attempt"_a = a, "router"_a = router,
                                "reason"_a = explain(a.attr("reply"), a.attr("reason"))));
    }
    return render(request, "subscribers/connection_log.html", py::dict("results"_a = results, "organization"_a = org));
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {{"render", "django.shortcuts:render"}});
    glue::load(login_required, F, Q, Sum, get_organization, Nas, RadAcct, RadPostAuth, reasons, subscriber_usernames);

    glue::def_decorated(m, "top_users", {login_required}, &top_users, "request"_a);
    glue::def_decorated(m, "connection_log", {login_required}, &connection_log, "request"_a);
}
