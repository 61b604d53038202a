// `manage.py mornivet`: the periodic voucher check. Under the job lease "mornivet" it moves
// every unused or active voucher of every Organization one step along its life, judged from
// the accounting rows of its code: first session -> active; expiry reached -> expired; data
// limit reached -> used up (RADIUS rows rewritten, open sessions disconnected). Everything else
// only gets its data count refreshed.
//
// Beyond the plain run, three safeguards:
// - a voucher's new state and its RADIUS rows are written in one transaction, so an ended
//   voucher never keeps accepting logins because its rows were not rewritten;
// - one Organization's failure is logged and the run goes on with the next; the command then
//   fails at the end, naming how many Organizations failed;
// - the lease is renewed before each Organization, so a long run is not joined by a second
//   node; a lost lease stops the run.
#include <glue/glue.hpp>
#include <glue/periodic.hpp>

#include <utility>

namespace {
using namespace pybind11::literals;

// The module's names (set when it loads, below), looked up at each call so the host and tests
// can replace them.
glue::Late Min{":Min"};
glue::Late Sum{":Sum"};
glue::Late timezone{":timezone"};
glue::Late Organization{":Organization"};
glue::Late audit{":audit"};
glue::Late AuditEvent{":AuditEvent"};
glue::Late RadAcct{":RadAcct"};
glue::Late live{":live"};
glue::Late vouchers{":vouchers"};
glue::Late Voucher{":Voucher"};
glue::Late voucher_usernames{":voucher_usernames"};
glue::Late log{":log"};
glue::Late ACTOR{":ACTOR"};

const glue::PeriodicJob kJob{"mornivet", "Voucher check"};
const std::int64_t kBytesPerMb = 1000000;

py::object floor_mb(py::handle used_bytes) {
    PyObject* r = PyNumber_FloorDivide(used_bytes.ptr(), py::int_(kBytesPerMb).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

using glue::write_line;

void audit_entry(py::object self, py::object v, py::object action, py::object summary) {
    (void)self;
    py::object system = AuditEvent.attr("ActorKind").attr("SYSTEM");
    audit.attr("record")(py::none(), v.attr("organization"), action, v.attr("code"), summary, "actor"_a = ACTOR,
                         "actor_kind"_a = system);
}

// The stored state and the RADIUS rows belong together: both are written, or neither.
void save_and_sync(py::object v, py::list fields) {
    glue::atomic([&] {
        v.attr("save")("update_fields"_a = fields);
        v.attr("sync_to_radius")();
    });
}

py::object activate(py::object self, py::object v, py::object first, py::object now, py::object used_bytes) {
    py::object batch = v.attr("batch");
    v.attr("activated_at") = first;
    py::object expires;
    if (glue::eq(batch.attr("validity_kind"), batch.attr("Validity").attr("FROM_FIRST_USE")))
        expires = vouchers.attr("expiry_from")(first, batch.attr("duration_hours"));
    else
        expires = batch.attr("ends_at");
    v.attr("expires_at") = expires;
    v.attr("state") = Voucher.attr("State").attr("ACTIVE");
    v.attr("data_used_mb") = floor_mb(used_bytes);
    v.attr("last_seen_at") = now;
    save_and_sync(v, glue::list_of({"activated_at", "expires_at", "state", "data_used_mb", "last_seen_at"}));
    py::object code = v.attr("code");
    self.attr("_audit")(v, "voucher.activated",
                        glue::pct("Voucher %s activated on first use; expires %s", code, expires));
    log.attr("warning")("Voucher activated: %s (expires %s)", code, v.attr("expires_at"));
    return glue::pct("%s: activated (expires %s).", code, expires);
}

py::object finish(py::object self, py::object v, py::object state, py::object why, py::object used_bytes) {
    v.attr("state") = state;
    v.attr("data_used_mb") = floor_mb(used_bytes);
    save_and_sync(v, glue::list_of({"state", "data_used_mb"}));
    py::object code = v.attr("code");
    // Whatever the Organization's live-session setting: an ended voucher must not stay online.
    py::object reason = py::str("voucher ") + why;
    py::list texts;
    for (py::handle session : live.attr("live_voucher_sessions")(v.attr("organization"), code)) {
        texts.append(glue::item(live.attr("disconnect_session")(session, ACTOR, "reason"_a = reason), 1));
    }
    py::object detail = texts.empty() ? py::object(py::str("Refused at next login."))
                                      : py::object(py::str(" ").attr("join")(texts));
    self.attr("_audit")(v, glue::pct("voucher.%s", state), glue::pct("Voucher %s %s", code, why));
    log.attr("warning")("Voucher %s: %s", code, why);
    return glue::pct("%s: %s. %s", code, why, detail);
}

// One Organization's turn; returns the number of changes made.
long org_turn(py::object self, py::object org, py::object now) {
    py::object Vch = Voucher.get();
    py::object states = py::make_tuple(Vch.attr("State").attr("UNUSED"), Vch.attr("State").attr("ACTIVE"));
    py::list list(glue::objects(Vch)
                      .attr("filter")("organization"_a = org, "state__in"_a = states)
                      .attr("select_related")("batch", "batch__plan"));
    if (list.empty()) return 0;
    py::set codes;
    for (py::handle v : list) codes.add(v.attr("code"));
    py::object rows = glue::objects(RadAcct)
                          .attr("filter")("username__in"_a = voucher_usernames(org))
                          .attr("values")("username")
                          .attr("annotate")("first"_a = Min("acctstarttime"), "down"_a = Sum("acctoutputoctets"),
                                            "up"_a = Sum("acctinputoctets"));
    py::dict totals;
    for (py::handle row : rows) {
        py::object name = row["username"];
        if (codes.contains(name)) totals[name] = row;
    }
    py::object decide = vouchers.attr("decide");
    py::object ACTIVATE = vouchers.attr("ACTIVATE"), EXPIRE = vouchers.attr("EXPIRE"),
               USE_UP = vouchers.attr("USE_UP");
    long changes = 0;
    for (py::handle h : list) {
        py::object v = py::reinterpret_borrow<py::object>(h);
        py::object row = totals.attr("get")(v.attr("code"), py::dict());
        py::object first = row.attr("get")("first");
        py::object down = row.attr("get")("down"), up = row.attr("get")("up");
        if (!glue::truthy(down)) down = py::int_(0);
        if (!glue::truthy(up)) up = py::int_(0);
        py::object used = down + up;
        py::object batch = v.attr("batch");
        py::object action = decide(v.attr("state"), now, first, v.attr("expires_at"), used, batch.attr("data_cap_mb"));
        if (glue::eq(action, ACTIVATE)) {
            write_line(self, self.attr("_activate")(v, first, now, used));
            ++changes;
        } else if (glue::eq(action, EXPIRE)) {
            write_line(self, self.attr("_finish")(v, Vch.attr("State").attr("EXPIRED"), "expired", used));
            ++changes;
        } else if (glue::eq(action, USE_UP)) {
            write_line(self, self.attr("_finish")(v, Vch.attr("State").attr("USED_UP"), "used up its data", used));
            ++changes;
        } else {
            py::object mb = floor_mb(used);
            if (glue::ne(mb, v.attr("data_used_mb")) || (!first.is_none() && v.attr("last_seen_at").is_none())) {
                v.attr("data_used_mb") = mb;
                v.attr("last_seen_at") = now;
                glue::save_fields(v, {"data_used_mb", "last_seen_at"});
            }
        }
    }
    return changes;
}

py::object handle(py::object self, py::args, py::kwargs) {
    py::object now = timezone.attr("now")();
    glue::PeriodicRun run = glue::run_periodic(self, kJob, glue::objects(Organization).attr("all")(), log,
                                               [&](py::object org) { return org_turn(self, org, now); });
    if (run.finished) glue::end_periodic(self, kJob, run);
    return py::none();
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    const std::pair<const char*, const char*> names[] = {
        {"BaseCommand", "django.core.management.base:BaseCommand"},
        {"Min", "django.db.models:Min"},
        {"Sum", "django.db.models:Sum"},
        {"timezone", "django.utils.timezone"},
        {"Organization", "apps.accounts.models:Organization"},
        {"audit", "apps.audit.record"},
        {"AuditEvent", "apps.audit.models:AuditEvent"},
        {"RadAcct", "apps.radius.models:RadAcct"},
        {"live", "apps.subscribers.live"},
        {"vouchers", "apps.subscribers.vouchers"},
        {"Voucher", "apps.subscribers.models:Voucher"},
        {"voucher_usernames", "apps.subscribers.scoping:voucher_usernames"},
    };
    for (const auto& [name, spec] : names) glue::import_as(m, name, spec);
    m.attr("log") = py::module_::import("logging").attr("getLogger")("apps.subscribers.vouchers");
    m.attr("ACTOR") = py::str("the voucher check");
    glue::make_class(m, "Command", {m.attr("BaseCommand")})
        .attr("help", py::str("Activate vouchers on first use, and expire or use-up active ones."))
        .def("handle", &handle)
        .def("_activate", &activate, "v"_a, "first"_a, "now"_a, "used_bytes"_a)
        .def("_finish", &finish, "v"_a, "state"_a, "why"_a, "used_bytes"_a)
        .def("_audit", &audit_entry, "v"_a, "action"_a, "summary"_a)
        .finish();
}
