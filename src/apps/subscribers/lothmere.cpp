// The sessions page: every open accounting row of the Organization and its 50 most recently
// ended ones, and the two actions that end an open session, a disconnect through the router and
// marking a stuck session as ended.
//
// Accounting rows carry no Organization: every query takes the Organization's user names as a
// subquery. A row is fetched only among them, so another Organization's row is a 404.
//
// Beyond the plain page:
// - a date filter that is not YYYY-MM-DD, a router filter that is no IP address and a user
//   name filter that holds a NUL never reach the query (the database would refuse them with an
//   error); the date is flashed as refused, the address and the name match nothing;
// - marking a session as ended is one conditional update of a row that is still open, so an
//   Accounting-Stop that FreeRADIUS wrote meanwhile, and its counters, are never overwritten;
//   the session time is never negative.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>
#include <glue/text.hpp>

#include "core/net/addresses.hpp"
#include "core/sessions/filters.hpp"

#include <utility>

namespace {
using namespace pybind11::literals;

glue::Lazy Http404{"django.http:Http404"};
glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy django_timezone{"django.utils.timezone"};  // its `now` read at each call
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late write_required{"apps.accounts.permissions:write_required"};
glue::Late RadAcct{"apps.radius.models:RadAcct"};
glue::Late live{"apps.subscribers.live"};
glue::Late who{"apps.audit.who"};
glue::Late subscriber_usernames{"apps.subscribers.scoping:subscriber_usernames"};
// The names this module publishes (tests replace them).
glue::Late get_object_or_404{":get_object_or_404"};
glue::Late render{":render"};

constexpr const char* kFilters[] = {"username", "nasip", "date_from", "date_to"};

py::object names_of(py::handle request) { return subscriber_usernames(get_organization(request)); }

py::object session_list(py::object request) {
    py::object names = names_of(request);
    py::object rows = glue::objects(RadAcct);
    py::object online = rows.attr("filter")("acctstoptime__isnull"_a = true, "username__in"_a = names)
                            .attr("order_by")("-acctstarttime");
    py::object recent = rows.attr("filter")("acctstoptime__isnull"_a = false, "username__in"_a = names);

    py::dict filters;
    for (const char* key : kFilters) filters[key] = request.attr("GET").attr("get")(key, "").attr("strip")();

    py::object username = filters["username"];
    if (glue::holds_nul(username))
        recent = recent.attr("none")();
    else if (glue::truthy(username))
        recent = recent.attr("filter")("username__icontains"_a = username);
    py::object nasip = filters["nasip"];
    if (glue::truthy(nasip)) {
        if (core::net::is_ip_address(glue::utf8(nasip)))
            recent = recent.attr("filter")("nasipaddress"_a = nasip);
        else
            recent = recent.attr("none")();  // no row's address equals a text that is no address
    }
    for (auto [key, lookup] : {std::pair{"date_from", "acctstoptime__date__gte"}, {"date_to", "acctstoptime__date__lte"}}) {
        py::object day = filters[key];
        if (!glue::truthy(day)) continue;
        if (!core::sessions::is_iso_date(glue::utf8(day))) {
            glue::messages::warning(request, glue::pct("The date %s is not a date in the form YYYY-MM-DD.", day));
            continue;
        }
        py::dict by;
        by[lookup] = day;
        recent = recent.attr("filter")(**by);
    }
    recent = recent.attr("order_by")("-acctstoptime")[py::slice(0, 50, 1)];
    return render(request, "subscribers/session_list.html",
                  py::dict("online_sessions"_a = online, "recent_sessions"_a = recent, "filters"_a = filters));
}

// The open row of the Organization with this key, or the 404.
py::object open_row(py::handle request, py::handle radacctid) {
    return get_object_or_404(RadAcct, "radacctid"_a = radacctid, "acctstoptime__isnull"_a = true,
                             "username__in"_a = names_of(request));
}

py::object close_stuck_session(py::object request, py::object radacctid) {
    return glue::pages::action(request, redirect("session-list"), [&] {
        py::object row = open_row(request, radacctid);
        py::object now = django_timezone.attr("now")();
        py::dict changes("acctstoptime"_a = now, "acctterminatecause"_a = "Admin-Reset");
        py::object start = row.attr("acctstarttime");
        if (!start.is_none()) {
            py::object span = now - start;
            long long elapsed = span.attr("days").cast<long long>() * 86400 + span.attr("seconds").cast<long long>();
            changes["acctsessiontime"] = core::sessions::closed_session_seconds(elapsed);
        }
        // Only while the row is still open: a stop FreeRADIUS recorded since the lookup stands.
        py::object updated = glue::objects(RadAcct)
                                 .attr("filter")("pk"_a = row.attr("pk"), "acctstoptime__isnull"_a = true)
                                 .attr("update")(**changes);
        if (!glue::truthy(updated)) glue::raise(Http404, "No such open session.");
        glue::messages::success(request, glue::pct("Marked session for %s as ended.", row.attr("username")));
    });
}

py::object disconnect_session(py::object request, py::object radacctid) {
    return glue::pages::action(request, redirect("session-list"), [&] {
        py::object row = open_row(request, radacctid);
        glue::pages::flash(request, live.attr("disconnect_session")(row, who.attr("staff")(request)));
    });
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {
                         {"get_object_or_404", "django.shortcuts:get_object_or_404"},
                         {"render", "django.shortcuts:render"},
                     });
    glue::load(Http404, login_required, redirect, django_timezone, get_organization, write_required, RadAcct, live, who,
               subscriber_usernames);

    glue::def_decorated(m, "session_list", {login_required}, &session_list, "request"_a);
    glue::def_decorated(m, "close_stuck_session", {write_required}, &close_stuck_session, "request"_a, "radacctid"_a);
    glue::def_decorated(m, "disconnect_session", {write_required}, &disconnect_session, "request"_a, "radacctid"_a);
}
