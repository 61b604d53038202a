// apps.subscribers.allowance: the data and connection time each subscriber used in its current
// billing period, from the accounting rows.
//
// One aggregate query per distinct billing day does the selection, the earlier-owner test, the
// grouping and the sums in the database; the Organization's user names stay a subquery.
#include <glue/glue.hpp>

#include <vector>

namespace {
using namespace pybind11::literals;

glue::Late RadAcct{"apps.radius.models:RadAcct"};
glue::Late UsernameOwner{"apps.subscribers.models:UsernameOwner"};
glue::Late subscriber_usernames{"apps.subscribers.scoping:subscriber_usernames"};
glue::Late usage{"apps.subscribers.usage"};
glue::Lazy Exists{"django.db.models:Exists"};
glue::Lazy OuterRef{"django.db.models:OuterRef"};
glue::Lazy Sum{"django.db.models:Sum"};
glue::Lazy timezone{"django.utils.timezone"};

py::object get_or_none(py::handle mapping, const char* key) {
    if (mapping.is_none()) return py::none();
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

py::dict period_usage(py::object org, py::object subscribers, py::object today) {
    py::dict result;
    if (!glue::truthy(org)) return result;
    if (!glue::truthy(subscribers)) return result;
    if (!glue::truthy(today)) today = timezone.attr("localdate")();

    py::object mine = subscriber_usernames(org);
    py::object old_account = Exists(glue::objects(UsernameOwner).attr("filter")(
        "username"_a = OuterRef("username"), "deleted_at__gt"_a = OuterRef("acctstarttime")));

    // Billing day -> its subscribers, in the order met.
    py::dict by_day;
    for (py::handle s : subscribers) {
        py::object day = s.attr("billing_day");
        PyObject* group = PyDict_GetItemWithError(by_day.ptr(), day.ptr());
        if (!group) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            by_day[day] = fresh;
            group = fresh.ptr();
        }
        if (PyList_Append(group, s.ptr()) < 0) throw py::error_already_set();
    }

    py::object period = usage.attr("period");
    py::object counted_bytes = usage.attr("counted_bytes");
    py::object accounting = glue::objects(RadAcct);
    py::object zero = py::int_(0);

    for (auto [day, group_h] : by_day) {
        py::list group = py::reinterpret_borrow<py::list>(group_h);
        std::vector<py::object> bounds = glue::unpack(period(today, day), 2);
        py::object start = bounds[0], reset = bounds[1];
        py::object since = glue::local_midnight(start);
        py::object until = glue::local_midnight(reset);

        py::list names;
        for (py::handle s : group) names.append(s.attr("username"));
        py::object rows = accounting.attr("filter")("username__in"_a = mine)
                              .attr("filter")("username__in"_a = names, "acctstarttime__gte"_a = since,
                                              "acctstarttime__lt"_a = until)
                              .attr("filter")(~old_account)
                              .attr("values")("username")
                              .attr("annotate")("down"_a = Sum("acctoutputoctets"), "up"_a = Sum("acctinputoctets"),
                                                "seconds"_a = Sum("acctsessiontime"));
        py::dict totals;
        for (py::handle row : rows) totals[row["username"]] = row;

        for (py::handle s : group) {
            py::object name = s.attr("username");
            PyObject* found = PyDict_GetItemWithError(totals.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            py::object row = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
            // A subscriber without a plan is read as having no allowance.
            py::object plan = glue::getattr_or(s, "plan");
            py::object cap_counts = plan.is_none() ? py::object(py::bool_(false)) : py::object(plan.attr("cap_counts"));
            py::object seconds = get_or_none(row, "seconds");
            py::dict entry;
            entry["used"] = counted_bytes(get_or_none(row, "down"), get_or_none(row, "up"), cap_counts);
            entry["seconds"] = glue::truthy(seconds) ? seconds : zero;
            entry["start"] = start;
            entry["reset"] = reset;
            result[name] = entry;
        }
    }
    return result;
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.def("period_usage", &period_usage, "org"_a, "subscribers"_a, "today"_a = py::none(),
          "{username: {\"used\", \"seconds\", \"start\", \"reset\"}} for the current billing period.");
}
