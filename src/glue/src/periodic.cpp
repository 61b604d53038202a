#include <glue/periodic.hpp>

using namespace pybind11::literals;

namespace glue {

namespace {
Lazy CommandError{"django.core.management.base:CommandError"};
// Imported inside the command, when it runs, as the lease module is not needed to load it.
Late acquire_job_lease{"apps.cluster.leases:acquire_job_lease"};

bool acquire(const PeriodicJob& job) { return truthy(acquire_job_lease(job.lease)); }

// Logs one Organization's failure with its traceback; C++ failures are shown as the Python error
// they become everywhere else.
void log_failure(py::handle log, const PeriodicJob& job, py::handle org, const py::error_already_set& e) {
    py::object value = e.value();
    log.attr("warning")(pct("%s failed for %%s: %%s: %%s", job.label), org.attr("name"),
                        py::type::handle_of(value).attr("__name__"), value, "exc_info"_a = value);
}
}  // namespace

void write_line(py::handle self, py::handle text) { self.attr("stdout").attr("write")(text); }

PeriodicRun run_periodic(py::handle self, const PeriodicJob& job, py::handle organizations, py::handle log,
                         const std::function<long(py::object org)>& turn) {
    PeriodicRun run;
    if (!acquire(job)) {
        write_line(self, pct("%s: another node holds the lease this tick; skipping.", job.lease));
        return run;
    }
    bool first = true;
    for (py::handle org : py::iter(organizations)) {
        // The first turn runs under the lease just taken; each later one renews it, so no other
        // node starts the same work while a long run goes on.
        if (!first && !acquire(job)) {
            write_line(self, pct("%s: lease lost to another node; stopping.", job.lease));
            if (run.failed) end_periodic(self, job, run);
            return run;
        }
        first = false;
        try {
            run.changes += turn(py::reinterpret_borrow<py::object>(org));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests stop the run
            log_failure(log, job, org, e);
            ++run.failed;
        } catch (const std::exception&) {
            detail::set_python_error();
            py::error_already_set e;
            log_failure(log, job, org, e);
            ++run.failed;
        }
    }
    run.finished = true;
    return run;
}

void end_periodic(py::handle self, const PeriodicJob& job, const PeriodicRun& run) {
    if (run.failed)
        raise(CommandError, pct("%s failed for %d organization(s); see the log.", job.label, run.failed));
    write_line(self, pct("%s done: %d change(s).", job.label, run.changes));
}

}  // namespace glue
