// The dashboard's figures and status cards: the host's dashboard page queries its figures and
// records itself and hands them in here as plain values. Nothing here reads the clock, the
// database, a setting or a file.
//
// The texts and the figure arithmetic are core::dashboard; this file reads the host's values
// (dates, times, mappings, numbers) into it. Dates and times are written from their own fields,
// as they are passed.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/dashboard/summaries.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {
using namespace pybind11::literals;
namespace dash = core::dashboard;

glue::Lazy datetime{"datetime:datetime"};
glue::Lazy timedelta{"datetime:timedelta"};
glue::Lazy utc{"datetime:timezone.utc"};
glue::Lazy Mapping{"collections.abc:Mapping"};

// Read at each call: the module's constants and its own helpers.
glue::Late DAYS{":DAYS"};
glue::Late SETUP{":SETUP"};
glue::Late HTTPS_WARN_DAYS{":HTTPS_WARN_DAYS"};
// The cards reach these three helpers through the module's attributes, so a replacement set on the
// module is what to_card, https_card and radius_card call.
glue::Late own_card{":card"};
glue::Late own_utc{":_utc"};
glue::Late own_when{":_when"};

// int(n) as a 64-bit number.
long long whole(py::handle n) { return glue::int_of(n).cast<long long>(); }

// A figure as a double; an empty one (None) is 0.
double figure(py::handle v) {
    if (v.is_none()) return 0;
    // Converts as Python's float() does, so an int, a Decimal or a numeric text passes. The result
    // is a new reference owned here, which is why it is released once the double has been read.
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// Copies the calendar fields as they stand, with no time zone conversion: the caller must pass a
// value already in the zone to be shown.
dash::Moment moment_of(py::handle m) {
    dash::Moment out;
    out.year = m.attr("year").cast<int>();
    out.month = m.attr("month").cast<int>();
    out.day = m.attr("day").cast<int>();
    // A plain date has no hour, so for one the hour and minute keep the defaults of Moment.
    if (PyObject_HasAttrString(m.ptr(), "hour")) {
        out.hour = m.attr("hour").cast<int>();
        out.minute = m.attr("minute").cast<int>();
    }
    return out;
}

// Text of a value as it stands: None is the empty text, anything else its str().
std::string text_of(py::handle v) { return v.is_none() ? std::string() : glue::str_utf8(v); }
// Keeps an absent key apart from an empty value: a missing key or None gives nullopt, while a
// status line "DETAIL=" gives an empty text.
std::optional<std::string> optional_text(py::handle mapping, const char* key) {
    py::object v = mapping.attr("get")(key);
    if (v.is_none()) return std::nullopt;
    return text_of(v);
}

// An empty command is handed on as None, which makes card leave the key out.
py::object to_card(const dash::Card& c) {
    return own_card(glue::from_utf8(c.level), glue::from_utf8(c.title), glue::from_utf8(c.detail),
                    c.command.empty() ? py::object(py::none()) : py::object(glue::from_utf8(c.command)));
}

// --- the card record and the HTTPS card --------------------------------------------------------

py::dict card(py::object level, py::object title, py::object detail, py::object command) {
    py::dict out;
    out["level"] = level;
    out["title"] = title;
    out["detail"] = detail;
    // Without a command the key is absent, not None, so a reader of the card must not index it
    // blindly.
    if (glue::truthy(command)) out["command"] = command;
    return out;
}

py::dict parse_https_status(py::object text) {
    py::dict out;
    if (text.is_none() || !glue::truthy(text)) return out;
    for (py::handle line : text.attr("splitlines")()) {
        // partition splits at the first "=" only, so "DETAIL=a=b" gives the key DETAIL and the
        // value "a=b". A line with no "=" has an empty middle part and is skipped below.
        std::vector<py::object> parts = glue::unpack(line.attr("partition")("="), 3);
        if (!glue::truthy(parts[1])) continue;
        // At least one letter, all of them upper-case; the key stays exactly as written.
        if (!glue::truthy(parts[0].attr("isupper")())) continue;
        // When a key occurs twice, the later line wins.
        out[parts[0]] = parts[2].attr("strip")();
    }
    return out;
}

// strptime returns a time without a zone; replace then attaches UTC without moving the clock, as
// the stamp's Z asks. The result can therefore be compared with an aware time.
py::object utc_of(py::object stamp) {
    try {
        return datetime.attr("strptime")(stamp, "%Y-%m-%dT%H:%M:%SZ").attr("replace")("tzinfo"_a = utc);
    } catch (py::error_already_set& e) {
        // A missing stamp (None) or a malformed one ends as None. Exceptions outside Exception,
        // such as KeyboardInterrupt, still pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::object https_card(py::object status, py::object now) {
    dash::HttpsFacts f;
    f.setup = text_of(SETUP.get());
    f.warn_days = whole(HTTPS_WARN_DAYS.get());
    // An empty mapping counts as no status, the same as None, and then no field is read from it.
    f.has_status = !status.is_none() && glue::truthy(status);
    if (f.has_status) {
        f.mode = optional_text(status, "MODE");
        f.names = optional_text(status, "NAMES");
        f.source = optional_text(status, "SOURCE");
        f.result = optional_text(status, "RESULT");
        f.detail = optional_text(status, "DETAIL");
        f.issuer = optional_text(status, "ISSUER");
        bool secure = f.mode && (*f.mode == "certificate" || *f.mode == "self-signed");
        // The expiry is looked up for these two modes alone. In other modes, or when the stamp is
        // missing or unreadable, until is None and the expiry facts and the report time keep their
        // defaults.
        py::object until = secure ? own_utc(status.attr("get")("NOT_AFTER")) : py::object(py::none());
        if (!until.is_none()) {
            f.until = moment_of(until);
            // An aware `now` is the caller's duty: a naive one fails this comparison.
            f.expired = until <= now;
            // timedelta.days rounds down: 36 hours left gives 1 and 23 hours left gives 0. An
            // expired certificate is kept out because one hour past would already give -1.
            if (!f.expired) f.left = whole((until - now).attr("days"));
            py::object when = own_utc(status.attr("get")("WHEN"));
            if (!when.is_none()) f.when = moment_of(when);
        }
    }
    return to_card(dash::https_card(f));
}

// --- directory and RADIUS cards ----------------------------------------------------------------

py::object directory_card(py::object uses_ldap, py::object status, py::object server, py::object security) {
    dash::DirectoryFacts f;
    f.uses_ldap = glue::truthy(uses_ldap);
    f.has_status = !status.is_none() && glue::truthy(status);
    // The status is read only when the directory is in use, so a leftover status has no effect on
    // the facts otherwise.
    if (f.uses_ldap && f.has_status) {
        f.state = text_of(status.attr("get")("state"));
        f.headline = text_of(status.attr("get")("headline"));
        f.detail = text_of(status.attr("get")("detail"));
        f.when = text_of(status.attr("get")("when"));
        if (glue::truthy(server)) f.server = text_of(server);
        f.security = text_of(security);
    }
    return to_card(dash::directory_card(f));
}

// fromtimestamp without a zone gives the process's local time, which moment_of then copies field
// by field.
py::str when_text(py::object ts) { return glue::from_utf8(dash::time_on_day(moment_of(datetime.attr("fromtimestamp")(ts)))); }

// A time the status file can hold: an int or float that is no bool, finite, and one the local
// clock can show. Anything else counts as no report time.
bool is_report_time(py::handle v) {
    // bool is a subclass of int in Python, so this test must come before the PyLong check;
    // otherwise True would pass as one second after the epoch.
    if (PyBool_Check(v.ptr())) return false;
    if (PyFloat_Check(v.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
    return PyLong_Check(v.ptr());
}

py::object radius_card(py::object status_json) {
    dash::RadiusFacts f;
    bool mapping = py::isinstance(status_json, Mapping.get());
    py::object install = mapping ? status_json.attr("get")("install") : py::object(py::none());
    py::object generated = mapping ? status_json.attr("get")("generated_at") : py::object(py::none());
    // The parsed JSON may be of another shape, such as a list, so both the install part and the
    // report time must have the right type before either is used.
    f.usable = py::isinstance(install, Mapping.get()) && is_report_time(generated);
    if (f.usable) {
        try {
            f.when = glue::utf8(own_when(generated));
        } catch (py::error_already_set& e) {
            // These are the errors fromtimestamp raises for a number out of range, for example a
            // year past 9999. Other errors are not about the time and go on to the caller.
            if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
            f.usable = false;  // a time no clock can show
        }
    }
    if (f.usable) {
        f.ok = glue::truthy(install.attr("get")("ok"));
        py::object message = install.attr("get")("message");
        if (!message.is_none() && glue::truthy(message)) f.message = glue::utf8(message.attr("strip")());
    }
    return to_card(dash::radius_card(f));
}

// --- figures -----------------------------------------------------------------------------------

py::list week_days(py::object today) {
    long long days = whole(DAYS.get());
    py::list out;
    // With DAYS at 7, i = 0 gives today minus 6 days and i = 6 gives today itself.
    for (long long i = 0; i < days; ++i) out.append(today - timedelta("days"_a = days - 1 - i));
    return out;
}

py::list day_starts(py::object days, py::object tzinfo) {
    py::list list(days);
    // The closing bound is built from the last day, so an empty list has no answer.
    if (list.empty()) throw py::value_error("day_starts needs at least one day");
    py::list out;
    for (py::handle day : list) out.append(glue::local_midnight(day, tzinfo));
    py::object last = list[list.size() - 1];
    // Adds a calendar day and takes its midnight instead of adding 24 hours to the last start,
    // since a day with a clock change can last 23 or 25 hours. N days give N + 1 bounds, and day i
    // runs from bound i to bound i + 1.
    out.append(glue::local_midnight(last + timedelta("days"_a = 1), tzinfo));
    return out;
}

py::str day_label(py::object day, py::object today) {
    if (glue::eq(day, today)) return py::str("Today");
    // Python's weekday() counts from Monday = 0, and weekday_abbr receives that number.
    return glue::from_utf8(dash::weekday_abbr(day.attr("weekday")().cast<int>()));
}

py::str day_of(py::object moment) { return glue::from_utf8(dash::day_text(moment_of(moment))); }

py::list bar_heights(py::object values, py::object max_px) {
    // The figures are gathered before any height is worked out, because the bars are scaled
    // against the largest one.
    std::vector<double> figures;
    for (py::handle v : values) figures.push_back(figure(v));
    py::list out;
    for (long long h : dash::bar_heights(figures, whole(max_px))) out.append(h);
    return out;
}

py::int_ share_percent(py::object value, py::object top) {
    return py::int_(dash::share_percent(figure(value), figure(top)));
}

py::str format_bytes(py::object n) { return glue::from_utf8(dash::format_bytes(figure(n))); }
py::str gb_label(py::object n) { return glue::from_utf8(dash::gb_label(figure(n))); }

// --- routers and who is online -----------------------------------------------------------------

py::object routers_card(py::object routers, py::object last_seen, py::object now, py::object hours) {
    // Copied into a list because the routers are both walked and counted, which a one-pass
    // iterable would not allow.
    py::list list(routers);
    // With hours = 24 and now at 10:00 on 5 March the limit is 10:00 on 4 March: a router last
    // seen at 09:59 that day is quiet. Both times must be aware or both naive, or the comparison
    // below raises TypeError.
    py::object limit = now - timedelta("hours"_a = hours);
    std::vector<dash::QuietRouter> quiet;
    for (py::handle router : list) {
        std::vector<py::object> pair = glue::unpack(router, 2);
        py::object seen = last_seen.attr("get")(pair[1]);
        bool never = seen.is_none() || !glue::truthy(seen);
        if (!never && !(seen < limit)) continue;  // a time exactly at the limit is not quiet
        quiet.push_back({text_of(pair[0]), never ? std::nullopt : std::optional(moment_of(seen))});
    }
    return to_card(dash::routers_card(list.size(), quiet, whole(hours)));
}

py::str online_summary(py::object sessions, py::object router_names) {
    py::list list(sessions);
    if (list.empty()) return glue::from_utf8(dash::kNobodyOnline);
    if (list.size() == 1) {
        std::vector<py::object> pair = glue::unpack(list[0], 2);
        // A router without an entry in router_names is shown by its own key.
        py::object router = router_names.attr("get")(pair[1], pair[1]);
        return glue::from_utf8(dash::online_summary_one(text_of(pair[0]), text_of(router)));
    }
    std::vector<std::string> names;
    // One entry per session, in the order given, so a name with two sessions is passed twice.
    // Routers play no part once there is more than one session.
    for (py::handle session : list) names.push_back(text_of(glue::unpack(session, 2)[0]));
    return glue::from_utf8(dash::online_summary_many(std::move(names)));
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("DAYS") = 7;
    // This and QUIET_HOURS must be set before the functions below, which take them as default
    // arguments. Such a default is fixed when the module loads, so changing the attribute later
    // does not alter it, whereas DAYS, SETUP and HTTPS_WARN_DAYS are read at each call.
    m.attr("BAR_MAX_PX") = 150;
    m.attr("QUIET_HOURS") = 24;
    m.attr("HTTPS_WARN_DAYS") = dash::kHttpsWarnDays;
    m.attr("SETUP") = py::str(std::string(dash::kSetup));

    m.def("card", &card, "level"_a, "title"_a, "detail"_a, "command"_a = py::none(),
          "A dashboard card: level, title and detail, and the command only when one is given.");
    m.def("parse_https_status", &parse_https_status, "text"_a, "The KEY=VALUE lines of the HTTPS status text.");
    // https_card finds this function by its name on the module, as radius_card does with _when, so
    // renaming either one means changing its lookup too.
    m.def("_utc", &utc_of, "stamp"_a, "A \"%Y-%m-%dT%H:%M:%SZ\" stamp as an aware UTC time, or None.");
    m.def("_days", [](py::object n) { return glue::from_utf8(dash::days_text(whole(n))); }, "n"_a);
    m.def("_expires", [](py::object left) { return glue::from_utf8(dash::expires_title(whole(left))); }, "left"_a);
    m.def("https_card", &https_card, "status"_a, "now"_a, "The card of the secure address's certificate.");
    m.def("directory_card", &directory_card, "uses_ldap"_a, "status"_a, "server"_a = py::none(),
          "security"_a = py::none(), "The card of where subscribers' passwords are checked.");
    m.def("radius_card", &radius_card, "status_json"_a, "The card of the last FreeRADIUS configuration change.");
    m.def("_when", &when_text, "ts"_a, "Seconds since the epoch as local \"%H:%M on %d %b\".");
    m.def("week_days", &week_days, "today"_a, "The DAYS days that end with today, oldest first.");
    m.def("day_starts", &day_starts, "days"_a, "tzinfo"_a, "Local midnights of the days and of the day after the last.");
    m.def("day_label", &day_label, "day"_a, "today"_a, "\"Today\" or the weekday's abbreviation.");
    m.def("day_text", &day_of, "moment"_a, "\"5 Mar 2024\".");
    m.def("bar_heights", &bar_heights, "values"_a, "max_px"_a = m.attr("BAR_MAX_PX"),
          "Pixel heights of the bars, the largest max_px high and every other positive one at least 3.");
    m.def("share_percent", &share_percent, "value"_a, "top"_a, "value's share of top in percent, at least 2.");
    m.def("format_bytes", &format_bytes, "n"_a, "A byte count in GB, MB or KB.");
    m.def("gb_label", &gb_label, "n"_a, "A byte count in GB without the unit.");
    m.def("routers_card", &routers_card, "routers"_a, "last_seen"_a, "now"_a, "hours"_a = m.attr("QUIET_HOURS"),
          "The card of routers that sent no session in the last `hours` hours.");
    m.def("online_summary", &online_summary, "sessions"_a, "router_names"_a, "One line of who is online.");
}
