#include <glue/periodic.hpp>

#include <chrono>

using namespace pybind11::literals;

namespace glue {

namespace {
Lazy CommandError{"django.core.management.base:CommandError"};
Lazy OperationalError{"django.db.utils:OperationalError"};
Lazy InterfaceError{"django.db.utils:InterfaceError"};
Late settings{"django.conf:settings"};
// Imported inside the command, when it runs, as the lease module is not needed to load it.
Late acquire_job_lease{"apps.cluster.leases:acquire_job_lease"};
Late release_job_lease{"apps.cluster.leases:release_job_lease"};
Late default_ttl{"apps.cluster.leases:DEFAULT_TTL_SECONDS"};
Late clock_now{"django.utils.timezone:now"};
Lazy timedelta{"datetime:timedelta"};

using Clock = std::chrono::steady_clock;

// The lease of the run in progress in this process (one at a time: a command runs one job).
struct Lease {
    const PeriodicJob* job = nullptr;
    py::object ttl;              // seconds, as the setting gives them
    double renew_every = 0;      // a third of the ttl
    Clock::time_point renewed;
    bool lost = false;
};
Lease* current = nullptr;

py::object lease_seconds() { return getattr_or(settings.get(), "JOB_LEASE_SECONDS", default_ttl.get()); }

bool acquire(const PeriodicJob& job, py::handle ttl) {
    return truthy(acquire_job_lease(job.lease, "ttl_seconds"_a = ttl));
}

// The current run's lease for the scope of run_periodic.
struct Current {
    explicit Current(Lease& lease) { current = &lease; }
    ~Current() { current = nullptr; }
};

// Logs one Organization's failure with its traceback; C++ failures are shown as the Python error
// they become everywhere else.
void log_failure(py::handle log, const PeriodicJob& job, py::handle org, const py::error_already_set& e) {
    py::object value = e.value();
    log.attr("warning")(pct("%s failed for %%s: %%s: %%s", job.label), org.attr("name"),
                        py::type::handle_of(value).attr("__name__"), value, "exc_info"_a = value);
}

bool database_gone(const py::error_already_set& e) { return e.matches(OperationalError) || e.matches(InterfaceError); }
}  // namespace

void write_line(py::handle self, py::handle text) { self.attr("stdout").attr("write")(text); }

bool lease_held() {
    if (!current) return true;
    if (current->lost) return false;
    double since = std::chrono::duration<double>(Clock::now() - current->renewed).count();
    if (since < current->renew_every) return true;
    if (acquire(*current->job, current->ttl)) {
        current->renewed = Clock::now();
        return true;
    }
    current->lost = true;
    return false;
}

PeriodicRun run_periodic(py::handle self, const PeriodicJob& job, py::handle organizations, py::handle log,
                         const std::function<long(py::object org)>& turn) {
    PeriodicRun run;
    Lease lease;
    lease.job = &job;
    lease.ttl = lease_seconds();
    lease.renew_every = py::float_(lease.ttl).cast<double>() / 3;
    run.release_at = clock_now() + timedelta("seconds"_a = lease.ttl);
    if (!acquire(job, lease.ttl)) {
        write_line(self, pct("%s: another node holds the lease this tick; skipping.", job.lease));
        return run;
    }
    lease.renewed = Clock::now();
    Current in_progress(lease);
    auto stop = [&] {
        write_line(self, pct("%s: lease lost to another node; stopping.", job.lease));
        if (run.failed) end_periodic(self, job, run);
    };
    for (py::handle org : py::iter(organizations)) {
        // Each turn starts under a lease held and, when due, renewed; the turn itself asks again
        // before each change, so no other node starts the same work while a long run goes on.
        if (!lease_held()) {
            stop();
            return run;
        }
        try {
            run.changes += turn(py::reinterpret_borrow<py::object>(org));
        } catch (py::error_already_set& e) {
            // Interrupts and exit requests stop the run, and so does a database that went away:
            // every later Organization would fail the same way.
            if (!e.matches(PyExc_Exception) || database_gone(e)) throw;
            log_failure(log, job, org, e);
            ++run.failed;
        } catch (...) {
            detail::set_python_error();
            py::error_already_set e;
            log_failure(log, job, org, e);
            ++run.failed;
        }
        if (lease.lost) {
            stop();
            return run;
        }
    }
    run.finished = true;
    return run;
}

void end_periodic(py::handle self, const PeriodicJob& job, const PeriodicRun& run) {
    release_job_lease(job.lease, "until"_a = run.release_at);
    if (run.failed)
        raise(CommandError, pct("%s failed for %d organization(s); see the log.", job.label, run.failed));
    write_line(self, pct("%s done: %d change(s).", job.label, run.changes));
}

py::object reachable_database(const char* label, const std::function<void()>& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!database_gone(e)) throw;
        py::object value = e.value();
        py::list lines = py::str(value).attr("strip")().attr("splitlines")();
        py::object first = lines.empty() ? py::object(py::str("")) : py::object(lines[0].attr("strip")());
        raise(CommandError, pct("%s stopped: the database cannot be reached (%s: %s).", label,
                                py::type::handle_of(value).attr("__name__"), first));
    }
    return py::none();
}

}  // namespace glue
