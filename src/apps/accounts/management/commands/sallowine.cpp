// `manage.py sallowine --ok|--failed [--host H] [--tables N] [--size S] [--message M]
// [--requested-by ORG]`: records how a backup run went, for the backup script. It stores one
// BackupRun row and then removes the oldest rows, so that only the newest KEEP_ROWS remain. It
// writes nothing; a bad command line is refused by the argument parser (exit status 2) before
// anything is recorded. A run that an Organization asked for names it (`--requested-by`, its id;
// an id of no Organization is a run asked for by none), so that its settings page shows that
// Organization alone that it ran.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "core/settings/settings.hpp"

namespace {
using namespace pybind11::literals;
namespace text = core::settings;

glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy int_type{"builtins:int"};
glue::Lazy make_slice{"builtins:slice"};
glue::Lazy list_of{"builtins:list"};
glue::Late BackupRun{"apps.accounts.models:BackupRun"};
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late KEEP_ROWS{":KEEP_ROWS"};

void add_arguments(py::object, py::object parser) {
    py::object outcome = parser.attr("add_mutually_exclusive_group")("required"_a = true);
    outcome.attr("add_argument")("--ok", "action"_a = "store_true", "help"_a = "the backup succeeded");
    outcome.attr("add_argument")("--failed", "action"_a = "store_true", "help"_a = "the backup failed");
    parser.attr("add_argument")("--host", "default"_a = "");
    parser.attr("add_argument")("--tables", "type"_a = int_type, "default"_a = 0);
    parser.attr("add_argument")("--size", "default"_a = "");
    parser.attr("add_argument")("--message", "default"_a = "");
    parser.attr("add_argument")("--requested-by", "type"_a = int_type, "default"_a = py::none());
}

// The option's text cut to its first `chars` characters; no value gives the empty text.
py::object cut(py::handle options, const char* name, int chars) {
    py::object value = options.attr("get")(name);
    if (value.is_none() || !glue::truthy(value)) return py::str("");
    return py::str(value)[make_slice(py::none(), chars)];
}

// The Organization of that id, or None.
py::object requester(py::handle id) {
    if (id.is_none()) return py::none();
    return glue::objects(Organization).attr("filter")("pk"_a = id).attr("first")();
}

py::object handle(py::object, py::args, py::kwargs options) {
    py::object tables = options.attr("get")("tables");
    bool positive = !tables.is_none() && glue::truthy(tables.attr("__gt__")(0));
    glue::objects(BackupRun).attr("create")(
        "ok"_a = glue::truthy(options.attr("get")("ok")), "host"_a = cut(options, "host", text::kHostChars),
        "tables"_a = positive ? tables : py::int_(0), "size"_a = cut(options, "size", text::kSizeChars),
        "message"_a = cut(options, "message", text::kMessageChars),
        "requested_by"_a = requester(options.attr("get")("requested_by")));
    // slice(KEEP_ROWS, None): an OFFSET without a LIMIT, read into a list before the delete.
    py::object ids = list_of(glue::objects(BackupRun)
                                 .attr("order_by")("-created_at")
                                 .attr("values_list")("id", "flat"_a = true)
                                 .attr("__getitem__")(make_slice(KEEP_ROWS.get(), py::none())));
    if (glue::truthy(ids)) glue::objects(BackupRun).attr("filter")("id__in"_a = ids).attr("delete")();
    return py::none();
}

}  // namespace

GLUE_MODULE(m) {
    m.attr("KEEP_ROWS") = text::kKeepRows;
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("Record the result of a backup run (used by scripts/backup.sh)."))
        .def("add_arguments", &add_arguments, "parser"_a)
        .def("handle", &handle)
        .finish();
}
