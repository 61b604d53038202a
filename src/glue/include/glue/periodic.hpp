// The skeleton of a periodic management command: every node's timer starts it at the same tick,
// a job lease keeps the run to one node, and the Organizations take their turns one by one.
//
//   const glue::PeriodicJob kJob{"mornivet", "Voucher check"};
//   py::object handle(py::object self, py::args, py::kwargs) {
//       glue::PeriodicRun run = glue::run_periodic(self, kJob, organizations, log,
//                                                  [&](py::object org) { return org_turn(self, org); });
//       if (!run.finished) return py::none();
//       ...work after the last Organization (pruning)...
//       glue::end_periodic(self, kJob, run);   // the closing line, or the CommandError
//       return py::none();
//   }
//
// What every periodic command does alike:
// - no lease: "<lease>: another node holds the lease this tick; skipping." and nothing else;
// - the lease is renewed before each Organization after the first (it lasts 55 seconds from its
//   last renewal), and a lost lease stops the run: "<lease>: lease lost to another node;
//   stopping." (with the CommandError below when an Organization had already failed);
// - one Organization's failure does not hold back the others: it is logged as a warning,
//   "<label> failed for <name>: <Type>: <message>", with its traceback, and the run goes on;
// - the run ends with "<label> done: <n> change(s)." or, when any Organization failed, with
//   CommandError("<label> failed for <n> organization(s); see the log.") (exit status 1).
#pragma once

#include <glue/glue.hpp>

#include <functional>

namespace glue __attribute__((visibility("hidden"))) {

struct PeriodicJob {
    const char* lease;  // the job lease's name, also the command's name in its lines
    const char* label;  // "Allowance check": the subject of the failure and closing lines
};

struct PeriodicRun {
    bool finished = false;  // every Organization had its turn (false: skipped, or the lease was lost)
    long changes = 0;
    long failed = 0;
};

// Takes the lease and gives each Organization of `organizations` (an iterable) its turn; `turn`
// returns how many changes it made. `log` is the command's logger.
PeriodicRun run_periodic(py::handle self, const PeriodicJob& job, py::handle organizations, py::handle log,
                         const std::function<long(py::object org)>& turn);

// The closing line, or the CommandError when any Organization failed.
void end_periodic(py::handle self, const PeriodicJob& job, const PeriodicRun& run);

// self.stdout.write(text)
void write_line(py::handle self, py::handle text);

}  // namespace glue
