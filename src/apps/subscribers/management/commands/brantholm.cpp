// `manage.py brantholm`: lists the subscribers that share an IPv6 prefix within one
// Organization, for the delegated prefix and for the WAN prefix, on standard error, and exits
// with status 1 when it found any, so scripts can use it as a check. It only reads.
#include <glue/glue.hpp>
#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy Count{"django.db.models:Count"};
glue::Lazy sys_exit{"sys:exit"};
glue::Late Subscriber{"apps.subscribers.models:Subscriber"};
glue::Late FIELDS{":FIELDS"};

// Values are compared as stored: no parsing or normalisation, so two spellings of one network
// are two values. Empty and NULL values are left out: grouping would otherwise put every
// subscriber without a prefix into one "duplicate".
py::object duplicate_groups(const py::str& field) {
    py::dict blank, null;
    blank[field] = py::str("");
    null[py::str(glue::str(field) + "__isnull")] = py::bool_(true);
    py::dict counted;
    counted["n"] = Count("id");
    py::object groups = glue::objects(Subscriber)
                            .attr("exclude")(**blank)
                            .attr("exclude")(**null)
                            .attr("values")("organization_id", "organization__name", field)
                            .attr("annotate")(**counted)
                            .attr("filter")("n__gt"_a = 1)
                            // The explicit ordering also keeps the record's default ordering out
                            // of the GROUP BY; organization_id only splits equally named tenants.
                            .attr("order_by")("organization__name", field, "organization_id");
    return py::list(groups);
}

py::object handle(py::object self, py::args, py::kwargs) {
    py::object err = self.attr("stderr");
    bool found = false;
    for (py::handle entry : FIELDS.get()) {
        py::str field(glue::item(entry, 0));
        py::object label = glue::item(entry, 1);
        py::list groups(duplicate_groups(field));
        if (groups.empty()) continue;
        err.attr("write")(glue::pct("Duplicate %s prefixes (one per organization is required):", label));
        for (py::handle group : groups) {
            py::object value = group[field];
            py::dict same;
            same[field] = value;
            py::object names = glue::objects(Subscriber)
                                   .attr("filter")("organization_id"_a = group["organization_id"], **same)
                                   .attr("order_by")("username")
                                   .attr("values_list")("username", "flat"_a = true);
            py::str joined = py::str(", ").attr("join")(py::list(names));
            err.attr("write")(glue::pct("  %s: %s used by %s", group["organization__name"], value, joined));
        }
        found = true;
    }
    if (found) {
        err.attr("write")(py::str("Give each a unique prefix (or blank it; a /56 can auto-allocate from a pool)."));
        sys_exit(1);  // raises SystemExit(1): no CommandError text after the report
    }
    self.attr("stdout").attr("write")(py::str("No duplicate IPv6 prefixes."));
    return py::none();
}
}  // namespace

GLUE_MODULE(m) {
    py::list fields;
    fields.append(py::make_tuple("delegated_ipv6_prefix", "delegated /56"));
    fields.append(py::make_tuple("static_ipv6", "WAN prefix"));
    m.attr("FIELDS") = fields;
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("List subscribers that share an IPv6 prefix within an organization."))
        .def("handle", &handle)
        .finish();
}
