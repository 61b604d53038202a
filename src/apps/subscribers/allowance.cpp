// apps.subscribers.allowance: the data and connection time each subscriber used in its current
// billing period, from the accounting rows.
//
// One aggregate query per distinct billing day does the selection, the earlier-owner test, the
// grouping and the sums in the database; the Organization's user names stay a subquery.
#include <glue/glue.hpp>

#include <string>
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

// The attributes and keys read for every subscriber.
const glue::Name k_username{"username"}, k_plan{"plan"}, k_cap_counts{"cap_counts"}, k_used{"used"},
    k_seconds{"seconds"}, k_start{"start"}, k_reset{"reset"}, k_billing_day{"billing_day"};

// Item i of a (username, down, up, seconds) row, or None without a row.
py::object column(py::handle row, Py_ssize_t i) {
    if (row.is_none()) return py::none();
    PyObject* v = PySequence_GetItem(row.ptr(), i);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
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
        py::object day = s.attr(k_billing_day);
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
    py::object username_field = RadAcct.attr("_meta").attr("get_field")("username");
    py::object zero = py::int_(0);
    auto put = [](const py::dict& d, const glue::Name& key, py::handle value) {
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    };

    for (auto [day, group_h] : by_day) {
        py::list group = py::reinterpret_borrow<py::list>(group_h);
        std::vector<py::object> bounds = glue::unpack(period(today, day), 2);
        py::object start = bounds[0], reset = bounds[1];
        py::object since = glue::local_midnight(start);
        py::object until = glue::local_midnight(reset);

        py::list names;
        for (py::handle s : group) names.append(s.attr(k_username));
        // Read as (username, down, up, seconds): the same query as values("username") with the
        // three sums, without a mapping per row.
        py::object rows = accounting.attr("filter")("username__in"_a = mine)
                              .attr("filter")("username__in"_a = glue::in_values(names, username_field),
                                              "acctstarttime__gte"_a = since, "acctstarttime__lt"_a = until)
                              .attr("filter")(~old_account)
                              .attr("values")("username")
                              .attr("annotate")("down"_a = Sum("acctoutputoctets"), "up"_a = Sum("acctinputoctets"),
                                                "seconds"_a = Sum("acctsessiontime"))
                              .attr("values_list")("username", "down", "up", "seconds");
        py::dict totals;
        for (py::handle row : rows) totals[column(row, 0)] = row;

        py::object last_plan, last_counts;  // subscribers of one plan share its record
        for (py::handle s : group) {
            py::object name = s.attr(k_username);
            PyObject* found = PyDict_GetItemWithError(totals.ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            py::object row = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
            // A subscriber without a plan is read as having no allowance.
            py::object plan = glue::getattr_or(s, k_plan);
            if (!last_plan || !plan.is(last_plan)) {
                last_counts = plan.is_none() ? py::object(py::bool_(false)) : py::object(plan.attr(k_cap_counts));
                last_plan = plan;
            }
            py::object seconds = column(row, 3);
            py::dict entry;
            put(entry, k_used, counted_bytes(column(row, 1), column(row, 2), last_counts));
            put(entry, k_seconds, glue::truthy(seconds) ? seconds : zero);
            put(entry, k_start, start);
            put(entry, k_reset, reset);
            if (PyDict_SetItem(result.ptr(), name.ptr(), entry.ptr()) < 0) throw py::error_already_set();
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
