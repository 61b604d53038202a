// Job leases: a periodic job that every node's timer starts at the same tick runs on one node
// at a time. Each job name has one row in the shared database; a node takes (or renews) the
// lease with a single conditional UPDATE, so the database alone decides which node wins.
//
// Nothing is read to make the decision and no transaction is opened here: of several nodes that
// race for a free or lapsed lease the first UPDATE to reach the row takes it, and every later one
// finds the new holder and expiry, matches no row and gets False.
#include <glue/glue.hpp>
#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

// Looked up at every call: the host name seen is the current one (and replaceable), and the
// clock and the records are the host's.
glue::Late gethostname{"socket:gethostname"};
glue::Late now_of{"django.utils.timezone:now"};
glue::Late JobLease{"apps.cluster.models:JobLease"};
glue::Late own_node_id{":node_id"};
glue::Lazy Q{"django.db.models:Q"};
glue::Lazy timedelta{"datetime:timedelta"};

constexpr int kDefaultTtlSeconds = 55;

// This machine's host name, unchanged; "node" when the name is empty.
py::object node_id() {
    py::object name = gethostname();
    if (glue::truthy(name)) return name;
    return py::str("node");
}

py::bool_ acquire_job_lease(py::object job_name, py::object ttl_seconds, py::object holder, py::object now) {
    if (!glue::truthy(holder)) holder = own_node_id();
    // One `now` for the whole call: every comparison and every stored time uses this node's clock.
    if (!glue::truthy(now)) now = now_of();

    py::object leases = glue::objects(JobLease);
    // The row is created the first time a name is used. Two nodes creating it at the same moment
    // meet the unique job_name; get_or_create then hands both the one row.
    leases.attr("get_or_create")("job_name"_a = job_name);

    // Free (never taken), lapsed (an expiry equal to now is still held), or already ours.
    py::object claimable = Q("expires_at__isnull"_a = true) | Q("expires_at__lt"_a = now) | Q("holder"_a = holder);
    py::object expires = now + timedelta("seconds"_a = ttl_seconds);
    py::object updated = leases.attr("filter")("job_name"_a = job_name)
                             .attr("filter")(claimable)
                             .attr("update")("holder"_a = holder, "acquired_at"_a = now, "expires_at"_a = expires);
    return py::bool_(glue::truthy(updated));
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("DEFAULT_TTL_SECONDS") = py::int_(kDefaultTtlSeconds);
    m.def("node_id", &node_id, "This machine's host name, or \"node\" when it is empty.");
    m.def("acquire_job_lease", &acquire_job_lease, "job_name"_a, "ttl_seconds"_a = py::int_(kDefaultTtlSeconds),
          "holder"_a = py::none(), "now"_a = py::none(),
          "Take or renew the named job lease for `holder` until now + ttl_seconds; False when another "
          "holder still holds it.");
}
