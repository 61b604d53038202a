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

namespace {

glue::Lazy CommandError{"django.core.management.base:CommandError"};

constexpr const char* kLease = "mornivet";
const std::int64_t kBytesPerMb = 1000000;

py::object floor_mb(py::handle used_bytes) {
    PyObject* r = PyNumber_FloorDivide(used_bytes.ptr(), py::int_(kBytesPerMb).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object Voucher() { return glue::here("Voucher"); }
py::object log() { return glue::here("log"); }
py::object actor() { return glue::here("ACTOR"); }
void write(py::handle self, py::handle line) { self.attr("stdout").attr("write")(line); }

void audit_entry(py::object self, py::object v, py::object action, py::object summary) {
    (void)self;
    py::object system = glue::here("AuditEvent").attr("ActorKind").attr("SYSTEM");
    glue::here("audit").attr("record")(py::none(), v.attr("organization"), action, v.attr("code"), summary,
                                       "actor"_a = actor(), "actor_kind"_a = system);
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
    if (batch.attr("validity_kind").equal(batch.attr("Validity").attr("FROM_FIRST_USE")))
        expires = glue::here("vouchers").attr("expiry_from")(first, batch.attr("duration_hours"));
    else
        expires = batch.attr("ends_at");
    v.attr("expires_at") = expires;
    v.attr("state") = Voucher().attr("State").attr("ACTIVE");
    v.attr("data_used_mb") = floor_mb(used_bytes);
    v.attr("last_seen_at") = now;
    py::list fields;
    for (const char* f : {"activated_at", "expires_at", "state", "data_used_mb", "last_seen_at"}) fields.append(f);
    save_and_sync(v, fields);
    py::object code = v.attr("code");
    self.attr("_audit")(v, "voucher.activated",
                        glue::pct("Voucher %s activated on first use; expires %s", code, expires));
    log().attr("warning")("Voucher activated: %s (expires %s)", code, v.attr("expires_at"));
    return glue::pct("%s: activated (expires %s).", code, expires);
}

py::object finish(py::object self, py::object v, py::object state, py::object why, py::object used_bytes) {
    v.attr("state") = state;
    v.attr("data_used_mb") = floor_mb(used_bytes);
    py::list fields;
    fields.append("state");
    fields.append("data_used_mb");
    save_and_sync(v, fields);
    py::object code = v.attr("code");
    // Whatever the Organization's live-session setting: an ended voucher must not stay online.
    py::object live = glue::here("live");
    py::object reason = py::str("voucher ") + why;
    py::list texts;
    for (py::handle session : live.attr("live_voucher_sessions")(v.attr("organization"), code)) {
        py::object result = live.attr("disconnect_session")(session, actor(), "reason"_a = reason);
        texts.append(result[py::int_(1)]);
    }
    py::object detail = texts.empty() ? py::object(py::str("Refused at next login."))
                                      : py::object(py::str(" ").attr("join")(texts));
    self.attr("_audit")(v, glue::pct("voucher.%s", state), glue::pct("Voucher %s %s", code, why));
    log().attr("warning")("Voucher %s: %s", code, why);
    return glue::pct("%s: %s. %s", code, why, detail);
}

// One Organization's turn; returns the number of changes made.
long org_turn(py::object self, py::object org, py::object now) {
    py::object Vch = Voucher();
    py::object states = py::make_tuple(Vch.attr("State").attr("UNUSED"), Vch.attr("State").attr("ACTIVE"));
    py::list list(glue::objects(Vch)
                      .attr("filter")("organization"_a = org, "state__in"_a = states)
                      .attr("select_related")("batch", "batch__plan"));
    if (list.empty()) return 0;
    py::set codes;
    for (py::handle v : list) codes.add(v.attr("code"));
    py::object rows = glue::objects(glue::here("RadAcct"))
                          .attr("filter")("username__in"_a = glue::here("voucher_usernames")(org))
                          .attr("values")("username")
                          .attr("annotate")("first"_a = glue::here("Min")("acctstarttime"),
                                            "down"_a = glue::here("Sum")("acctoutputoctets"),
                                            "up"_a = glue::here("Sum")("acctinputoctets"));
    py::dict totals;
    for (py::handle row : rows) {
        py::object name = row["username"];
        if (codes.contains(name)) totals[name] = row;
    }
    py::object vouchers = glue::here("vouchers");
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
        if (action.equal(ACTIVATE)) {
            write(self, self.attr("_activate")(v, first, now, used));
            ++changes;
        } else if (action.equal(EXPIRE)) {
            write(self, self.attr("_finish")(v, Vch.attr("State").attr("EXPIRED"), "expired", used));
            ++changes;
        } else if (action.equal(USE_UP)) {
            write(self, self.attr("_finish")(v, Vch.attr("State").attr("USED_UP"), "used up its data", used));
            ++changes;
        } else {
            py::object mb = floor_mb(used);
            if (mb.not_equal(v.attr("data_used_mb")) || (!first.is_none() && v.attr("last_seen_at").is_none())) {
                v.attr("data_used_mb") = mb;
                v.attr("last_seen_at") = now;
                py::list fields;
                fields.append("data_used_mb");
                fields.append("last_seen_at");
                v.attr("save")("update_fields"_a = fields);
            }
        }
    }
    return changes;
}

void org_failed(py::handle org, py::handle kind, py::handle error, py::handle exc_info) {
    log().attr("warning")("Voucher check failed for organization %s (id %s): %s: %s", org, org.attr("pk"), kind,
                          error, "exc_info"_a = exc_info);
}

py::object handle(py::object self, py::args, py::kwargs) {
    py::object acquire = glue::resolve("apps.cluster.leases:acquire_job_lease");
    if (!glue::truthy(acquire(kLease))) {
        write(self, py::str("mornivet: another node holds the lease this tick; skipping."));
        return py::none();
    }
    py::object now = glue::here("timezone").attr("now")();
    long changes = 0, failed = 0;
    bool renew = false;
    for (py::handle org : glue::objects(glue::here("Organization")).attr("all")()) {
        // The first turn starts under the lease just taken; each later one renews it.
        if (renew && !glue::truthy(acquire(kLease))) {
            write(self, py::str("mornivet: lease lost to another node; stopping."));
            if (failed) break;
            return py::none();
        }
        renew = true;
        try {
            changes += org_turn(self, py::reinterpret_borrow<py::object>(org), now);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object value = e.value();
            org_failed(org, py::type::handle_of(value).attr("__name__"), value, value);
            ++failed;
        } catch (const std::exception& e) {
            org_failed(org, py::str("error"), py::str(e.what()), py::bool_(false));
            ++failed;
        }
    }
    if (failed) glue::raise(CommandError, glue::pct("Voucher check failed for %d organization(s); see the log.", failed));
    write(self, glue::pct("Voucher check done: %d change(s).", changes));
    return py::none();
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("BaseCommand") = glue::resolve("django.core.management.base:BaseCommand");
    m.attr("Min") = glue::resolve("django.db.models:Min");
    m.attr("Sum") = glue::resolve("django.db.models:Sum");
    m.attr("timezone") = glue::resolve("django.utils.timezone");
    m.attr("Organization") = glue::resolve("apps.accounts.models:Organization");
    m.attr("audit") = glue::resolve("apps.audit.record");
    m.attr("AuditEvent") = glue::resolve("apps.audit.models:AuditEvent");
    m.attr("RadAcct") = glue::resolve("apps.radius.models:RadAcct");
    m.attr("live") = glue::resolve("apps.subscribers.live");
    m.attr("vouchers") = glue::resolve("apps.subscribers.vouchers");
    m.attr("Voucher") = glue::resolve("apps.subscribers.models:Voucher");
    m.attr("voucher_usernames") = glue::resolve("apps.subscribers.scoping:voucher_usernames");
    m.attr("log") = glue::resolve("logging:getLogger")("apps.subscribers.vouchers");
    m.attr("ACTOR") = py::str("the voucher check");
    glue::make_class(m, "Command", {m.attr("BaseCommand")})
        .attr("help", py::str("Activate vouchers on first use, and expire or use-up active ones."))
        .def("handle", &handle)
        .def("_activate", &activate, "v"_a, "first"_a, "now"_a, "used_bytes"_a)
        .def("_finish", &finish, "v"_a, "state"_a, "why"_a, "used_bytes"_a)
        .def("_audit", &audit_entry, "v"_a, "action"_a, "summary"_a)
        .finish();
}
