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
#include <glue/rows.hpp>

#include <optional>

namespace {
using namespace pybind11::literals;

glue::Lazy BaseCommand{"django.core.management.base:BaseCommand"};
glue::Lazy Min{"django.db.models:Min"};
glue::Lazy Sum{"django.db.models:Sum"};
glue::Lazy getLogger{"logging:getLogger"};
// The host and the sibling modules, looked up at each use.
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late RadAcct{"apps.radius.models:RadAcct"};
glue::Late Voucher{"apps.subscribers.models:Voucher"};
glue::Late VoucherBatch{"apps.subscribers.models:VoucherBatch"};
glue::Late Plan{"apps.subscribers.models:Plan"};
glue::Late voucher_usernames{"apps.subscribers.scoping:voucher_usernames"};
// The names this module publishes (the host and tests replace them) and its own.
glue::Late timezone{":timezone"};
glue::Late live{":live"};
glue::Late vouchers{":vouchers"};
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

void audit_entry(py::object, py::object v, py::object action, py::object summary) {
    glue::audit_as_system(v.attr("organization"), action, v.attr("code"), summary, ACTOR);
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
// The vouchers of a turn, read as rows (glue/rows.hpp): in the steady state a run only looks at
// them. Each row holds the voucher's columns, then its batch's, then the plan's, as the joined
// records would; a full record is made from its row only for a voucher that changes.
const glue::JoinedRows kRows{{"", &Voucher}, {"batch", &VoucherBatch}, {"batch__plan", &Plan}};

struct Vouchers {
    py::list items;  // rows (tuples), or the records themselves
    bool rows = false;
    py::object db;   // the database the rows came from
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
        return kRows.records(db, v);
    }
};

// The query's vouchers as rows; a query that cannot be read as values (a list of records that a
// test or the host hands over) is taken as it is.
Vouchers read_vouchers(py::handle query) {
    Vouchers out;
    std::optional<py::list> rows = kRows.read(query);
    if (!rows) {
        out.items = py::list(py::reinterpret_borrow<py::object>(query));
        return out;
    }
    out.items = *rows;
    out.rows = true;
    out.db = query.attr("db");
    out.code = kRows.index(0, "code");
    out.state = kRows.index(0, "state");
    out.expires_at = kRows.index(0, "expires_at");
    out.data_used_mb = kRows.index(0, "data_used_mb");
    out.last_seen_at = kRows.index(0, "last_seen_at");
    out.data_cap_mb = kRows.index(1, "data_cap_mb");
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
    glue::publish(m, {
                         {"timezone", "django.utils.timezone"},
                         {"live", "apps.subscribers.live"},
                         {"vouchers", "apps.subscribers.vouchers"},
                     });
    glue::load(BaseCommand, Min, Sum, Organization, RadAcct, Voucher, voucher_usernames);
    kRows.load();
    m.attr("log") = getLogger("apps.subscribers.vouchers");
    m.attr("ACTOR") = py::str("the voucher check");
    glue::make_class(m, "Command", {BaseCommand})
        .attr("help", py::str("Activate vouchers on first use, and expire or use-up active ones."))
        .def("handle", &handle)
        .def("_activate", &activate, "v"_a, "first"_a, "now"_a, "used_bytes"_a)
        .def("_finish", &finish, "v"_a, "state"_a, "why"_a, "used_bytes"_a)
        .def("_audit", &audit_entry, "v"_a, "action"_a, "summary"_a)
        .finish();
}
