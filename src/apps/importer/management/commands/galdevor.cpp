// `manage.py galdevor MOVE_FILE --org-name NAME`: brings a move file from another server in as
// a new Organization. It finds the passphrase (the option, else $IMPORT_PASSPHRASE, else one
// line of standard input), has the host's move-file reader open the file, looks up the owner
// and hands everything to `do_import`, then prints one summary line and a note per warning.
//
// The passphrase goes to the reader and nowhere else. Typed at a terminal it is not echoed (and
// there is no prompt, so a script can still pipe it in).
#include <glue/glue.hpp>

#include <termios.h>
#include <unistd.h>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy CommandError{"django.core.management.base:CommandError"};
glue::Lazy get_user_model{"django.contrib.auth:get_user_model"};
glue::Lazy environ{"os:environ"};
glue::Lazy sys{"sys"};
// Published (the table in GLUE_MODULE) and read at each use, so tests can replace them.
glue::Late bundle{":bundle"};
glue::Late commit{":commit"};

constexpr const char* kNoPassphrase = "No passphrase given (use --passphrase, $IMPORT_PASSPHRASE, or stdin).";

// Echo off on a terminal while one line is read from it; restored however the read ends.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
    ~NoEcho() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// The descriptor behind a stream, or -1 when it has none (a StringIO put in its place).
int descriptor_of(py::handle stream) {
    py::object fileno = glue::getattr_or(stream, "fileno");
    if (fileno.is_none()) return -1;
    auto fd = glue::unless_value_error([&] { return fileno(); });  // io.UnsupportedOperation is one
    return fd ? fd->cast<int>() : -1;
}

// One line of standard input (looked up now: the host or a test may have replaced it), without
// the line feeds at its end; nothing else is removed.
py::object stdin_line() {
    py::object in = sys.attr("stdin");
    NoEcho quiet(descriptor_of(in));
    py::object line = in.attr("readline")();
    return line.attr("rstrip")("\n");
}

py::object passphrase(const py::dict& opts) {
    py::object given = opts.attr("get")("passphrase");
    if (glue::truthy(given)) return given;
    py::object env = environ.attr("get")("IMPORT_PASSPHRASE");
    if (glue::truthy(env)) return env;
    py::object line = stdin_line();
    if (!glue::truthy(line)) glue::raise(CommandError, kNoPassphrase);
    return line;
}

void add_arguments(py::object, py::object parser) {
    parser.attr("add_argument")("move_file", "help"_a = "Path to the .qvmove file.");
    parser.attr("add_argument")("--org-name", "required"_a = true, "help"_a = "Name for the new Organization.");
    parser.attr("add_argument")("--passphrase", "help"_a = "Move-file passphrase (else $IMPORT_PASSPHRASE or stdin).");
    parser.attr("add_argument")("--drop-plan-class", "action"_a = "store_true",
                                "help"_a = "Leave out a custom ISP-Plan-Class attribute (kept by default).");
    parser.attr("add_argument")("--owner", "help"_a = "Username to make OWNER of the new Organization (so it shows in the GUI).");
    parser.attr("add_argument")("--customers-as-details", "action"_a = "store_true",
                                "help"_a = "Fill subscriber name/email/phone from the customers table.");
}

py::object handle(py::object self, py::args, py::kwargs options) {
    py::dict opts = py::reinterpret_borrow<py::dict>(options);
    py::object org_name = opts["org_name"];
    // An Organization without a name would show as a blank line everywhere it is listed.
    if (!glue::truthy(org_name.attr("strip")()))
        glue::raise(CommandError, "The new Organization needs a name: --org-name must not be blank.");

    py::object secret = passphrase(opts);
    py::object opened;
    try {
        opened = bundle.attr("read")(opts["move_file"], secret);
    } catch (py::error_already_set& e) {
        if (!e.matches(bundle.attr("MoveFileError"))) throw;
        glue::raise(CommandError, py::str(e.value()));
    }
    secret = py::none();

    py::object owner = py::none();
    py::object owner_name = opts.attr("get")("owner");
    if (glue::truthy(owner_name)) {
        py::object User = get_user_model();
        try {
            owner = User.attr("objects").attr("get")("username"_a = owner_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(User.attr("DoesNotExist"))) throw;
            glue::raise(CommandError, glue::pct("No such user: %s", owner_name));
        }
    }

    // The import refuses what it must not write with a ValueError worded for the operator (and
    // writes nothing): that is a refused move file like any other, not a failure of the command.
    py::object why;
    auto imported = glue::unless_value_error(
        [&] {
            return commit.attr("do_import")(opened, org_name,
                                            "keep_plan_class"_a = !glue::truthy(opts["drop_plan_class"]),
                                            "customers_as_details"_a = opts["customers_as_details"], "owner"_a = owner);
        },
        &why);
    if (!imported) glue::raise(CommandError, py::str(why));
    py::object result = *imported;
    py::object out = self.attr("stdout");
    out.attr("write")(self.attr("style").attr("SUCCESS")(
        glue::pct("Imported into Organization '%s': %d subscribers, %d plans, %d routers.", result["organization"],
                  result["subscribers"], result["plans"], result["routers"])));
    for (py::handle warning : result["warnings"]) out.attr("write")(glue::pct("  note: %s", warning));
    return py::none();
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {{"bundle", "apps.importer.bundle"}, {"commit", "apps.importer.commit"}});
    glue::load(CommandError);
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("Import a .qvmove move file into a new Organization (step 5)."))
        .def("add_arguments", &add_arguments, "parser"_a)
        .def("handle", &handle)
        .finish();
}
