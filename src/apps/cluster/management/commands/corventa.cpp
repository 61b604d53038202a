// `manage.py corventa`: applies on this node a FreeRADIUS reload requested on any node of the
// cluster. A request reaches the other nodes only through this command, so every node's timer
// runs it regularly. It takes no lease: each node signals its own marker.
//
// It writes one line. When a version may be pending but could not be applied (the counter could
// not be read, or the marker could not be rewritten) it does not claim that nothing is pending:
// it ends with a command error (exit status 1), and the warning logged by apps.radius.reload
// says what failed; a database that cannot be reached at all is that one line itself. The next
// run tries again. A counter below this node's applied version (a restored database) is a new
// start, and its version is applied.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/periodic.hpp>

namespace {

glue::Late reload{"apps.radius.reload"};
glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy CommandError{"django.core.management.base:CommandError"};

void apply(py::object self) {
    py::tuple outcome = reload.attr("apply_pending_outcome")();
    py::object version = outcome[0];
    if (glue::truthy(outcome[1]))
        glue::raise(CommandError,
                    "Could not apply the cluster reload on this node; see the warning from apps.radius.reload.");
    py::object out = self.attr("stdout");
    if (version.is_none())  // a None test: version 0 is a version
        out.attr("write")(py::str("No pending reload for this node."));
    else
        out.attr("write")(glue::pct("Signalled local FreeRADIUS reload for version %d.", version));
}

py::object handle(py::object self, py::args, py::kwargs) {
    return glue::reachable_database("Cluster reload check", [&] { apply(self); });
}

}  // namespace

GLUE_MODULE(m) {
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("Apply any pending cluster-wide FreeRADIUS reload on this node (HA W1)."))
        .def("handle", &handle)
        .finish();
}
