// Job leases: a periodic job that every node's timer starts at the same tick runs on one node
// at a time. Each job name has one row in the shared database; a node takes (or renews) the
// lease with a single conditional UPDATE, so the database alone decides which node wins.
//
// Nothing is read to make the decision and no transaction is opened here: of several nodes that
// race for a free or lapsed lease the first UPDATE to reach the row takes it, and every later one
// finds the new holder and expiry, matches no row and gets False.
//
// The holder is one process, not one machine (host name, process id, the process's start and the
// kernel's boot id): two nodes that share a host name, or two runs on one node, are two holders.
// So a holder that renews and gets True knows that nobody else held the lease in between, since
// anyone who takes it writes their own name. A finished run releases its lease: it ends when the
// term first taken at the run's start ends (at once when that has passed), however often the run
// renewed it.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/files/files.hpp"

#include <string>

namespace {
using namespace pybind11::literals;

// Looked up at every call: the host name seen is the current one (and replaceable), and the
// clock and the records are the host's.
glue::Late gethostname{"socket:gethostname"};
glue::Late now_of{"django.utils.timezone:now"};
glue::Late JobLease{"apps.cluster.models:JobLease"};
glue::Late own_node_id{":node_id"};
glue::Late own_holder_id{":holder_id"};
glue::Lazy getpid{"os:getpid"};
glue::Lazy Q{"django.db.models:Q"};
glue::Lazy timedelta{"datetime:timedelta"};

constexpr int kDefaultTtlSeconds = 55;

// This machine's host name, unchanged; "node" when the name is empty.
py::object node_id() {
    py::object name = gethostname();
    if (glue::truthy(name)) return name;
    return py::str("node");
}

// The first line of a small file under /proc, or "" when it cannot be read.
std::string proc_line(const char* path) {
    std::string text;
    if (!core::files::read_all(path, text).ok()) return {};
    return text.substr(0, text.find('\n'));
}

// The process's start time in clock ticks since boot (field 22 of /proc/self/stat, counted after
// the command name, which may itself hold blanks and parentheses).
std::string start_ticks() {
    std::string stat = proc_line("/proc/self/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {  // fields 3.. follow ") "
        std::size_t begin = stat.find_first_not_of(' ', at);
        if (begin == std::string::npos) return {};
        std::size_t end = stat.find(' ', begin);
        if (field == 22) return stat.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        at = end;
        if (end == std::string::npos) return {};
    }
    return {};
}

// This process as a lease holder: "<host name>/<process id>/<start ticks>/<boot id>".
py::str holder_id() {
    return glue::pct("%s/%d/%s/%s", own_node_id(), getpid(), py::str(start_ticks()),
                     py::str(proc_line("/proc/sys/kernel/random/boot_id")));
}

py::bool_ acquire_job_lease(py::object job_name, py::object ttl_seconds, py::object holder, py::object now) {
    if (!glue::truthy(holder)) holder = own_holder_id();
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

// Ends `holder`'s lease at `until` (a run passes the end of the term it first took, so the rest
// of its tick stays its own while renewals never keep the next tick from anyone), or at once when
// `until` is None; False when another holder has it by now.
py::bool_ release_job_lease(py::object job_name, py::object holder, py::object until) {
    if (!glue::truthy(holder)) holder = own_holder_id();
    py::object updated = glue::objects(JobLease)
                             .attr("filter")("job_name"_a = job_name, "holder"_a = holder)
                             .attr("update")("expires_at"_a = until);
    return py::bool_(glue::truthy(updated));
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("DEFAULT_TTL_SECONDS") = py::int_(kDefaultTtlSeconds);
    m.def("node_id", &node_id, "This machine's host name, or \"node\" when it is empty.");
    m.def("holder_id", &holder_id,
          "This process as a lease holder: host name, process id, process start and boot id.");
    m.def("release_job_lease", &release_job_lease, "job_name"_a, "holder"_a = py::none(), "until"_a = py::none(),
          "End the holder's lease at `until` (now when None); False when another holder has it.");
    m.def("acquire_job_lease", &acquire_job_lease, "job_name"_a, "ttl_seconds"_a = py::int_(kDefaultTtlSeconds),
          "holder"_a = py::none(), "now"_a = py::none(),
          "Take or renew the named job lease for `holder` until now + ttl_seconds; False when another "
          "holder still holds it.");
}
