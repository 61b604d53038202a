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
// - the lease is renewed while the run goes on and checked before each voucher's change, so a
//   long run is not joined by a second node; a lost lease stops the run.
#include <glue/glue.hpp>
#include <glue/periodic.hpp>

#include <stdexcept>
#include <string>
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

glue::Late RealVoucher{"apps.subscribers.models:Voucher"};
glue::Late RealBatch{"apps.subscribers.models:VoucherBatch"};
glue::Late RealPlan{"apps.subscribers.models:Plan"};
glue::Late voucher_fields{":_voucher_fields"};
glue::Late batch_fields{":_batch_fields"};
glue::Late plan_fields{":_plan_fields"};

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

// ---------------------------------------------------------------------------------------------
// The vouchers of a turn, read as rows: in the steady state a run only looks at them, and three
// full records (voucher, batch, plan) per voucher cost more than the database's own work. The
// query stays the one query with the batches and plans joined, read as values: each row holds
// the voucher's columns, then its batch's, then the plan's, as the joined records would. A full
// record is made from its row only for a voucher that changes.
struct Vouchers {
    py::list items;       // rows (tuples), or the records themselves
    bool rows = false;
    py::object db;        // the database the rows came from
    Py_ssize_t n_voucher = 0, n_batch = 0;
    // Where the columns the turn looks at stand in a row.
    Py_ssize_t code = 0, state = 0, expires_at = 0, data_used_mb = 0, last_seen_at = 0, data_cap_mb = 0;

    py::object column(py::handle v, Py_ssize_t i, const char* name) const {
        if (!rows) return v.attr(name);
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.ptr(), i));
    }
    py::object cap_mb(py::handle v) const {
        if (!rows) return v.attr("batch").attr("data_cap_mb");
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v.ptr(), data_cap_mb));
    }
    // The full voucher record, with its own batch and plan records.
    py::object record(py::handle v) const {
        if (!rows) return py::reinterpret_borrow<py::object>(v);
        py::tuple t = py::reinterpret_borrow<py::tuple>(v);
        const Py_ssize_t end = py::len(t);
        py::object voucher = RealVoucher.attr("from_db")(db, voucher_fields.get(), t[py::slice(0, n_voucher, 1)]);
        py::object batch = RealBatch.attr("from_db")(db, batch_fields.get(), t[py::slice(n_voucher, n_voucher + n_batch, 1)]);
        batch.attr("plan") = RealPlan.attr("from_db")(db, plan_fields.get(), t[py::slice(n_voucher + n_batch, end, 1)]);
        voucher.attr("batch") = batch;
        return voucher;
    }
};

Py_ssize_t index_of(py::handle names, const char* name) {
    Py_ssize_t i = 0;
    for (py::handle n : names) {
        if (glue::eq(n, py::str(name))) return i;
        ++i;
    }
    throw py::key_error(std::string("no column ") + name);
}

// The query's vouchers as rows; a query that cannot be read as values (a list of records that a
// test or the host hands over) is taken as it is.
Vouchers read_vouchers(py::handle query) {
    Vouchers out;
    if (!PyObject_HasAttrString(query.ptr(), "values_list") || !glue::getattr_or(query, "model").is(RealVoucher.get())) {
        out.items = py::list(py::reinterpret_borrow<py::object>(query));
        return out;
    }
    py::object vf = voucher_fields.get(), bf = batch_fields.get(), pf = plan_fields.get();
    py::list columns;
    for (py::handle n : vf) columns.append(n);
    for (py::handle n : bf) columns.append(py::str("batch__") + py::str(n));
    for (py::handle n : pf) columns.append(py::str("batch__plan__") + py::str(n));
    out.rows = true;
    out.db = query.attr("db");
    out.n_voucher = py::len(vf);
    out.n_batch = py::len(bf);
    out.code = index_of(vf, "code");
    out.state = index_of(vf, "state");
    out.expires_at = index_of(vf, "expires_at");
    out.data_used_mb = index_of(vf, "data_used_mb");
    out.last_seen_at = index_of(vf, "last_seen_at");
    out.data_cap_mb = out.n_voucher + index_of(bf, "data_cap_mb");
    const Py_ssize_t width = py::len(columns);
    out.items = py::list(query.attr("values_list")(*columns));
    for (py::handle row : out.items) {
        if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != width) throw py::value_error("unexpected voucher row");
    }
    return out;
}

// Item i of an accounting row (username, first, down, up), or None without a row.
py::object total(PyObject* row, Py_ssize_t i) {
    if (!row) return py::none();
    PyObject* v = PySequence_GetItem(row, i);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// One Organization's turn; returns the number of changes made.
long org_turn(py::object self, py::object org, py::object now) {
    py::object Vch = Voucher.get();
    py::object states = py::make_tuple(Vch.attr("State").attr("UNUSED"), Vch.attr("State").attr("ACTIVE"));
    Vouchers list = read_vouchers(glue::objects(Vch)
                                      .attr("filter")("organization"_a = org, "state__in"_a = states)
                                      .attr("select_related")("batch", "batch__plan"));
    if (list.items.empty()) return 0;
    py::set codes;
    for (py::handle v : list.items) codes.add(list.column(v, list.code, "code"));
    // Read as (username, first, down, up): the same query as values("username") with the
    // minimum and the two sums, without a mapping per row.
    py::object rows = glue::objects(RadAcct)
                          .attr("filter")("username__in"_a = voucher_usernames(org))
                          .attr("values")("username")
                          .attr("annotate")("first"_a = Min("acctstarttime"), "down"_a = Sum("acctoutputoctets"),
                                            "up"_a = Sum("acctinputoctets"))
                          .attr("values_list")("username", "first", "down", "up");
    py::dict totals;
    for (py::handle row : rows) {
        py::object name = total(row.ptr(), 0);
        if (codes.contains(name)) totals[name] = row;
    }
    py::object decide = vouchers.attr("decide");
    py::object ACTIVATE = vouchers.attr("ACTIVATE"), EXPIRE = vouchers.attr("EXPIRE"),
               USE_UP = vouchers.attr("USE_UP");
    py::object zero = py::int_(0);
    long changes = 0;
    for (py::handle v : list.items) {
        PyObject* row = PyDict_GetItemWithError(totals.ptr(), list.column(v, list.code, "code").ptr());
        if (!row && PyErr_Occurred()) throw py::error_already_set();
        py::object first = total(row, 1);
        py::object down = total(row, 2), up = total(row, 3);
        if (!glue::truthy(down)) down = zero;
        if (!glue::truthy(up)) up = zero;
        py::object used = down + up;
        py::object action = decide(list.column(v, list.state, "state"), now, first,
                                   list.column(v, list.expires_at, "expires_at"), used, list.cap_mb(v));
        if (!glue::lease_held()) return changes;  // another node goes on from here
        if (glue::eq(action, ACTIVATE)) {
            write_line(self, self.attr("_activate")(list.record(v), first, now, used));
            ++changes;
        } else if (glue::eq(action, EXPIRE)) {
            write_line(self, self.attr("_finish")(list.record(v), Vch.attr("State").attr("EXPIRED"), "expired", used));
            ++changes;
        } else if (glue::eq(action, USE_UP)) {
            write_line(self, self.attr("_finish")(list.record(v), Vch.attr("State").attr("USED_UP"), "used up its data", used));
            ++changes;
        } else {
            py::object mb = floor_mb(used);
            if (glue::ne(mb, list.column(v, list.data_used_mb, "data_used_mb")) ||
                (!first.is_none() && list.column(v, list.last_seen_at, "last_seen_at").is_none())) {
                py::object record = list.record(v);
                record.attr("data_used_mb") = mb;
                record.attr("last_seen_at") = now;
                glue::save_fields(record, {"data_used_mb", "last_seen_at"});
            }
        }
    }
    return changes;
}

py::object handle(py::object self, py::args, py::kwargs) {
    return glue::reachable_database(kJob.label, [&] {
        py::object now = timezone.attr("now")();
        glue::PeriodicRun run = glue::run_periodic(self, kJob, glue::objects(Organization).attr("all")(), log,
                                                   [&](py::object org) { return org_turn(self, org, now); });
        if (run.finished) glue::end_periodic(self, kJob, run);
    });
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
    // The columns of the rows a turn reads its vouchers as (see read_vouchers).
    auto attnames = [](py::handle model) {
        py::list names;
        for (py::handle f : model.attr("_meta").attr("concrete_fields")) names.append(f.attr("attname"));
        return py::tuple(names);
    };
    m.attr("_voucher_fields") = attnames(m.attr("Voucher"));
    m.attr("_batch_fields") = attnames(glue::resolve("apps.subscribers.models:VoucherBatch"));
    m.attr("_plan_fields") = attnames(glue::resolve("apps.subscribers.models:Plan"));
    glue::make_class(m, "Command", {m.attr("BaseCommand")})
        .attr("help", py::str("Activate vouchers on first use, and expire or use-up active ones."))
        .def("handle", &handle)
        .def("_activate", &activate, "v"_a, "first"_a, "now"_a, "used_bytes"_a)
        .def("_finish", &finish, "v"_a, "state"_a, "why"_a, "used_bytes"_a)
        .def("_audit", &audit_entry, "v"_a, "action"_a, "summary"_a)
        .finish();
}
