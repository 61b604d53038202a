// The allowance check: caps subscribers who used up an allowance, lifts caps whose reason has
// gone, acts on their live sessions, and mails usage alerts. Run on every node by the timers;
// a job lease keeps each tick's run to one node.
//
// Host modules are imported at load as module attributes and looked up through the module at
// each call, so the host (and tests) can replace `live`, `mail` and the others.
#include <glue/glue.hpp>
#include <glue/periodic.hpp>

#include <string>
#include <utility>

namespace {
using namespace pybind11::literals;

glue::Lazy sorted_{"builtins:sorted"};

// The module's names (set when it loads, below), looked up at each call so the host and tests
// can replace them.
glue::Late mail{":mail"};
glue::Late Organization{":Organization"};
glue::Late audit_record{":audit"};
glue::Late retention{":retention"};
glue::Late AuditEvent{":AuditEvent"};
glue::Late https_status{":https_status"};
glue::Late AlertSent{":AlertSent"};
glue::Late Plan{":Plan"};
glue::Late Subscriber{":Subscriber"};
glue::Late alerts{":alerts"};
glue::Late live{":live"};
glue::Late usage{":usage"};
glue::Late allowance{":allowance"};
glue::Late caps{":caps"};
glue::Late Q{":Q"};
glue::Late timezone{":timezone"};
glue::Late log{":log"};

const char* const kActor = "the allowance check";
const glue::PeriodicJob kJob{"quillon", "Allowance check"};
const char* const kNextLogin = "Applies from their next login (this Organization applies changes from the next login).";
const char* const kNotOnline = "They were not online.";
const char* const kFullSpeed = "Their next login gets the plan's full speed.";
const char* const kCapReason = "allowance used up";
const char* const kLiftReason = "allowance cap lifted";

glue::Late SubscriberRow{":_SubscriberRow"};
glue::Late RealSubscriber{"apps.subscribers.models:Subscriber"};
glue::Late RealPlan{"apps.subscribers.models:Plan"};
glue::Late row_fields{":_row_fields"};
glue::Late plan_fields{":_plan_fields"};

void write(py::handle self, py::handle text) { glue::write_line(self, text); }

// ---------------------------------------------------------------------------------------------
// The subscribers a run inspects, read as rows: most of them are only looked at (their usage,
// the cap decision, the alert rules), and one full record with its plan costs more than the
// database's own work on its row. The query stays the one query with the plans joined, read
// as values; each row holds the subscriber's columns under their attribute names and, under
// `plan`, one plan record per plan (shared by its subscribers). A full subscriber record is made
// from its row only where one is needed: a cap or a lift.

// The row's columns: the subscriber's attribute names, then the plan's.
py::list row_columns() {
    py::list columns;
    for (py::handle name : row_fields.get()) columns.append(name);
    for (py::handle name : plan_fields.get()) columns.append(py::str("plan__") + py::str(name));
    return columns;
}

// A SubscriberRow (a named tuple) of the first n values of `values` and `plan`.
py::object make_row(PyTypeObject* type, PyObject* values, Py_ssize_t n, py::handle plan) {
    PyObject* row = type->tp_alloc(type, n + 1);
    if (!row) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyTuple_GET_ITEM(values, i);
        Py_INCREF(v);
        PyTuple_SET_ITEM(row, i, v);
    }
    Py_INCREF(plan.ptr());
    PyTuple_SET_ITEM(row, n, plan.ptr());
    return py::reinterpret_steal<py::object>(row);
}

struct Rows {
    py::list subscribers;  // SubscriberRow for each subscriber, or the records themselves
    py::object db;         // the database the rows came from
    py::dict plans;        // plan id -> the plan's values, for the full records
};

// The query's subscribers as rows; a query that cannot be read as values (a list of records a
// test or the host hands over) is taken as it is.
Rows read_rows(py::handle query) {
    Rows out;
    if (!PyObject_HasAttrString(query.ptr(), "values_list") || !glue::getattr_or(query, "model").is(RealSubscriber.get())) {
        out.subscribers = py::list(py::reinterpret_borrow<py::object>(query));
        return out;
    }
    const Py_ssize_t n = py::len(row_fields.get()), k = py::len(plan_fields.get());
    const Py_ssize_t plan_id = n;  // the plan's primary key is its first column
    py::object plan_names = plan_fields.get();
    py::object from_db = RealPlan.attr("from_db");
    out.db = query.attr("db");
    auto* type = reinterpret_cast<PyTypeObject*>(SubscriberRow.get().ptr());
    py::dict plan_records;
    for (py::handle values : query.attr("values_list")(*row_columns())) {
        if (!PyTuple_CheckExact(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != n + k)
            throw py::value_error("unexpected subscriber row");
        PyObject* key = PyTuple_GET_ITEM(values.ptr(), plan_id);
        PyObject* plan = PyDict_GetItemWithError(plan_records.ptr(), key);
        if (!plan) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::tuple plan_values = py::reinterpret_borrow<py::tuple>(values)[py::slice(n, n + k, 1)];
            py::object record = from_db(out.db, plan_names, plan_values);
            plan_records[py::handle(key)] = record;
            out.plans[py::handle(key)] = plan_values;
            plan = record.ptr();
        }
        out.subscribers.append(make_row(type, values.ptr(), n, plan));
    }
    return out;
}

// The full record of a subscriber, with its own plan record, as the query with the plans joined
// would have made them. A record (not a row) is its own full record.
py::object record_of(const Rows& rows, py::handle s) {
    if (!PyObject_TypeCheck(s.ptr(), reinterpret_cast<PyTypeObject*>(SubscriberRow.get().ptr())))
        return py::reinterpret_borrow<py::object>(s);
    py::object names = row_fields.get();
    py::tuple values = py::reinterpret_borrow<py::tuple>(s)[py::slice(0, py::len(names), 1)];
    py::object record = RealSubscriber.attr("from_db")(rows.db, names, values);
    py::object plan_values = rows.plans[record.attr("plan_id")];
    record.attr("plan") = RealPlan.attr("from_db")(rows.db, plan_fields.get(), plan_values);
    return record;
}

// The pieces' text forms joined with nothing between them.
py::object piece(const char* text) { return py::str(text); }
py::object piece(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

template <class... A>
py::str join(const A&... parts) {
    py::list items;
    (items.append(py::str(piece(parts))), ...);
    return py::str("").attr("join")(items);
}

// The attributes and totals keys read for every subscriber of a run.
const glue::Name kUsername{"username"}, kStatus{"status"}, kEmail{"email"}, kId{"id"}, kCappedPeriod{"capped_period"},
    kUsed{"used"}, kSeconds{"seconds"}, kStart{"start"}, kPlan{"plan"}, kDataCapGb{"data_cap_gb"},
    kTimeCapHours{"time_cap_hours"};

// The subscriber's plan, or None when it has none: such a subscriber has no allowance, so a
// cap it carries is lifted and it is never capped.
py::object plan_of(py::handle s) {
    PyObject* plan = PyObject_GetAttr(s.ptr(), kPlan.ptr());
    if (plan) return glue::steal(plan);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object field(py::handle plan, const char* name) {
    return plan.is_none() ? py::object(py::none()) : py::object(plan.attr(name));
}
py::object field(py::handle plan, const glue::Name& name) {
    return plan.is_none() ? py::object(py::none()) : py::object(plan.attr(name));
}

py::object second(py::handle pair) { return glue::item(pair, 1); }

// Stores the subscriber's cap state and rewrites its RADIUS rows as one transaction: either
// FreeRADIUS sees the new state or nothing changed at all (the record in memory included).
void store_cap(py::handle s, py::handle value) {
    py::object before = s.attr("capped_period");
    try {
        glue::atomic([&] {
            s.attr("capped_period") = value;
            glue::save_fields(s, {"capped_period"});
            s.attr("sync_to_radius")();
        });
    } catch (...) {
        s.attr("capped_period") = before;
        throw;
    }
}

// ---------------------------------------------------------------------------------------------

void audit(py::object, py::object org, py::object action, py::object target, py::object summary) {
    audit_record.attr("record")(py::none(), org, action, target, summary, "actor"_a = kActor,
                                "actor_kind"_a = AuditEvent.attr("ActorKind").attr("SYSTEM"));
}

py::str cap(py::object self, py::object org, py::object s, py::object t) {
    py::object plan = plan_of(s);
    py::object name = s.attr("username");
    py::object start = t["start"], reset = t["reset"], used_bytes = t["used"], seconds = t["seconds"];
    py::object cap_gb = field(plan, "data_cap_gb"), cap_hours = field(plan, "time_cap_hours");

    store_cap(s, start);

    py::object used = usage.attr("describe_all")(used_bytes, cap_gb, seconds, cap_hours, reset);
    py::object gone = caps.attr("over")(used_bytes, cap_gb, seconds, cap_hours);
    py::object which = py::str(" and ").attr("join")(sorted_(gone));

    py::object what, detail = py::str(kNextLogin);
    bool acts_live = glue::truthy(org.attr("apply_to_live_sessions"));
    py::object CUT = Plan.attr("CapAction").attr("CUT");
    if (glue::eq(field(plan, "cap_action"), CUT)) {
        what = glue::pct("cut off until %s", reset);
        if (acts_live) {
            py::list texts;
            for (py::handle session : live.attr("live_sessions")(org, name))
                texts.append(second(live.attr("disconnect_session")(session, kActor, "reason"_a = kCapReason)));
            py::object joined = py::str(" ").attr("join")(texts);
            detail = glue::truthy(joined) ? joined : py::str(kNotOnline);
        }
    } else {
        py::object rate = s.attr("slow_rate")();
        if (rate.is_none()) {
            // No slowed speeds on the plan: the cap is stored, but there is no rate to send.
            what = glue::pct("slowed (the plan has no slowed speed set) until %s", reset);
            log.attr("warning")("Plan %s slows down a used-up allowance but has no slowed speed set; "
                                  "%s keeps its speed until the plan is fixed",
                                  field(plan, "name"), name);
        } else {
            what = join("slowed to ", rate, " until ", reset);
            if (acts_live) {
                py::object again = s.attr("slow_rate")();
                if (!again.is_none()) {
                    py::list names;
                    names.append(name);
                    detail = second(live.attr("apply_speed")(org, names, again, kActor, kCapReason,
                                                             glue::pct("%s used up their allowance.", name)));
                }
            }
        }
    }
    log.attr("warning")("Allowance used up (%s): %s (%s, period from %s): %s", which, name, used, start, what);
    self.attr("_audit")(org, "allowance.capped", name, join(name, " used up their ", which, " allowance (", used, "): ", what));
    return join(name, ": ", which, " allowance used up (", used, ") - ", what, ". ", detail);
}

py::str lift(py::object self, py::object org, py::object s) {
    py::object plan = plan_of(s);
    py::object name = s.attr("username");
    bool was_slow = !plan.is_none() && !s.attr("slow_rate")().is_none();

    store_cap(s, py::none());

    py::object detail = py::str(kFullSpeed);
    if (was_slow && glue::truthy(org.attr("apply_to_live_sessions"))) {
        py::list names;
        names.append(name);
        detail = second(live.attr("apply_speed")(org, names, live.attr("current_rate")(plan), kActor, kLiftReason,
                                                 glue::pct("%s's allowance cap was lifted.", name)));
    }
    log.attr("warning")("Allowance cap lifted: %s", name);
    self.attr("_audit")(org, "allowance.lifted", name, glue::pct("Lifted the allowance cap on %s", name));
    return join(name, ": allowance cap lifted. ", detail);
}

void alerts_problem(py::object self, py::object org, py::object why) {
    py::object cut = why[py::slice(0, 300, 1)];
    if (!glue::eq(org.attr("alerts_problem"), cut))
        self.attr("_audit")(org, "alert.failed", org.attr("name"), glue::pct("Usage alerts could not be sent: %s", why));
    org.attr("alerts_problem") = cut;
    org.attr("alerts_problem_at") = timezone.attr("now")();
    glue::save_fields(org, {"alerts_problem", "alerts_problem_at"});
    log.attr("warning")("Usage alerts for %s NOT sent: %s", org.attr("name"), why);
    write(self, join(org.attr("name"), ": usage alerts not sent - ", why));
}

void alerts_pass(py::object self, py::object org, py::object subscribers, py::object totals) {
    py::object problem = glue::item(mail.attr("settings_for")(org), 2);
    if (glue::truthy(problem)) {
        self.attr("_alerts_problem")(org, glue::pct("Email is not set up: %s.", problem));
        return;
    }
    py::object link = alerts.attr("portal_url")(org.attr("portal_enabled"), https_status());

    // The subscribers' keys (the rows of a run are not records), as the query layer would write
    // them for the records.
    py::list ids;
    for (py::handle s : subscribers) ids.append(s.attr("id"));
    py::object key_field = RealSubscriber.attr("_meta").attr("pk");
    py::dict sent;
    for (py::handle row : glue::objects(AlertSent)
                              .attr("filter")("subscriber__in"_a = glue::in_values(ids, key_field))
                              .attr("values_list")("subscriber_id", "period_start", "allowance", "threshold")) {
        py::tuple key = py::make_tuple(glue::item(row, 0), glue::item(row, 1));
        py::object pairs = sent.attr("setdefault")(key, py::set());
        pairs.attr("add")(py::make_tuple(glue::item(row, 2), glue::item(row, 3)));
    }

    py::object ACTIVE = Subscriber.attr("Status").attr("ACTIVE");
    // The host's rules, looked up once for the pass: they are asked once per subscriber.
    py::object rules = alerts.get();
    py::object reached = rules.attr("reached"), due = rules.attr("due");
    for (py::handle s : subscribers) {
        if (!glue::eq(s.attr(kStatus), ACTIVE) || !glue::truthy(s.attr(kEmail))) continue;
        py::object name = s.attr(kUsername);
        py::object t = totals[name];
        py::object plan = plan_of(s);
        py::object cap_gb = field(plan, kDataCapGb), cap_hours = field(plan, kTimeCapHours);
        py::object start = t[kStart];
        py::object percents = reached(t[kUsed], cap_gb, t[kSeconds], cap_hours);
        PyObject* found = PyDict_GetItemWithError(sent.ptr(), py::make_tuple(s.attr(kId), start).ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        py::object already = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::set());
        for (py::handle pair : due(percents, already)) {
            py::object allowance = glue::item(pair, 0), threshold = glue::item(pair, 1);
            py::object full_name = s.attr("full_name");
            py::object message = alerts.attr("message")(
                allowance, threshold, "name"_a = glue::truthy(full_name) ? full_name : name,
                "org_name"_a = org.attr("name"), "used"_a = t["used"], "cap_gb"_a = cap_gb, "seconds"_a = t["seconds"],
                "cap_hours"_a = cap_hours, "reset"_a = t["reset"], "cap_action"_a = field(plan, "cap_action"),
                "slow_mbps"_a = field(plan, "cap_slow_download_mbps"), "portal_url"_a = link);
            if (!glue::lease_held()) return;  // another node holds the lease now and goes on from here
            // The alert is on record before it is sent: a run that dies between the mail server's
            // acceptance and its own bookkeeping must not mail it again. A record that another
            // run made first means that run sends it. A send that fails takes the record back.
            py::object made = glue::objects(AlertSent).attr("get_or_create")(
                "subscriber_id"_a = s.attr("id"), "period_start"_a = t["start"], "allowance"_a = allowance,
                "threshold"_a = threshold);
            if (!glue::truthy(glue::item(made, 1))) continue;
            py::object outcome = mail.attr("send")(org, s.attr("email"), glue::item(message, 0), glue::item(message, 1));
            if (!glue::truthy(glue::item(outcome, 0))) {
                glue::item(made, 0).attr("delete")();
                self.attr("_alerts_problem")(org, glue::item(outcome, 1));
                return;
            }
            log.attr("warning")("Usage alert sent: %s, %s %d%% (period from %s)", name, allowance, threshold, t["start"]);
            const char* words = glue::eq(allowance, py::str("data")) ? "data allowance" : "connection time";
            self.attr("_audit")(org, "alert.sent", name, glue::pct("Sent %s a %d%% %s alert", name, threshold, words));
            write(self, glue::pct("%s: usage alert sent (%s %d%%).", name, allowance, threshold));
        }
    }
    if (glue::truthy(org.attr("alerts_problem"))) {
        org.attr("alerts_problem") = py::str("");
        org.attr("alerts_problem_at") = py::none();
        glue::save_fields(org, {"alerts_problem", "alerts_problem_at"});
    }
}

// One Organization's caps, lifts and alerts; returns the number of caps and lifts.
long org_turn(py::object self, py::object org, py::object today) {
    py::object query = glue::objects(Subscriber)
                           .attr("filter")("organization"_a = org)
                           .attr("filter")(Q("plan__data_cap_gb__isnull"_a = false) |
                                           Q("plan__time_cap_hours__isnull"_a = false) |
                                           Q("capped_period__isnull"_a = false))
                           .attr("select_related")("plan");
    Rows rows = read_rows(query);
    py::list subscribers = rows.subscribers;
    if (subscribers.empty()) return 0;

    py::object totals = allowance.attr("period_usage")(org, subscribers, today);
    py::object decide = caps.attr("decide");
    py::object CAP = caps.attr("CAP"), LIFT = caps.attr("LIFT");
    py::object ACTIVE = Subscriber.attr("Status").attr("ACTIVE");
    long changes = 0;
    for (py::handle s : subscribers) {
        py::object t = totals[s.attr(kUsername)];
        py::object plan = plan_of(s);
        py::object decision = decide(t[kUsed], field(plan, kDataCapGb), s.attr(kCappedPeriod), t[kStart],
                                     py::bool_(glue::eq(s.attr(kStatus), ACTIVE)), t[kSeconds],
                                     field(plan, kTimeCapHours));
        if ((glue::eq(decision, CAP) || glue::eq(decision, LIFT)) && !glue::lease_held())
            return changes;  // another node holds the lease now and goes on from here
        if (glue::eq(decision, CAP)) {
            write(self, self.attr("_cap")(org, record_of(rows, s), t));
            ++changes;
        } else if (glue::eq(decision, LIFT)) {
            write(self, self.attr("_lift")(org, record_of(rows, s)));
            ++changes;
        }
    }
    if (glue::truthy(org.attr("usage_alerts_enabled")) && glue::lease_held()) self.attr("_alerts")(org, subscribers, totals);
    return changes;
}

py::object handle(py::object self, py::args, py::kwargs) {
    return glue::reachable_database(kJob.label, [&] {
        py::object today = timezone.attr("localdate")();
        glue::PeriodicRun run = glue::run_periodic(self, kJob, glue::objects(Organization).attr("all")(), log,
                                                   [&](py::object org) { return org_turn(self, org, today); });
        if (!run.finished) return;
        py::object removed = retention.attr("prune")();
        if (glue::truthy(removed)) log.attr("warning")("Audit log: removed %d entries older than 13 months", removed);
        glue::end_periodic(self, kJob, run);
    });
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    const std::pair<const char*, const char*> names[] = {
        {"logging", "logging"},
        {"mail", "apps.accounts.mail"},
        {"Organization", "apps.accounts.models:Organization"},
        {"audit", "apps.audit.record"},
        {"retention", "apps.audit.retention"},
        {"AuditEvent", "apps.audit.models:AuditEvent"},
        {"https_status", "apps.dashboard.views:https_status"},
        {"AlertSent", "apps.subscribers.models:AlertSent"},
        {"Plan", "apps.subscribers.models:Plan"},
        {"Subscriber", "apps.subscribers.models:Subscriber"},
        {"alerts", "apps.subscribers.alerts"},
        {"live", "apps.subscribers.live"},
        {"usage", "apps.subscribers.usage"},
        {"allowance", "apps.subscribers.allowance"},
        {"caps", "apps.subscribers.caps"},
        {"BaseCommand", "django.core.management.base:BaseCommand"},
        {"Q", "django.db.models:Q"},
        {"timezone", "django.utils.timezone"},
    };
    for (const auto& [name, spec] : names) glue::import_as(m, name, spec);
    m.attr("log") = m.attr("logging").attr("getLogger")("apps.subscribers.allowance");

    // The shape of the rows the run reads its subscribers as (see read_rows).
    auto attnames = [](py::handle model) {
        py::list names;
        for (py::handle f : model.attr("_meta").attr("concrete_fields")) names.append(f.attr("attname"));
        return names;
    };
    py::list fields = attnames(m.attr("Subscriber")), plan = attnames(m.attr("Plan"));
    if (!glue::eq(plan[0], m.attr("Plan").attr("_meta").attr("pk").attr("attname")))
        throw py::import_error("the plan's key must be its first column");
    m.attr("_row_fields") = py::tuple(fields);
    m.attr("_plan_fields") = py::tuple(plan);
    py::list row_names(fields);
    row_names.append("plan");
    m.attr("_SubscriberRow") = glue::resolve("collections:namedtuple")("SubscriberRow", row_names, "module"_a = m.attr("__name__"));
    m.attr("ACTOR") = py::str(kActor);

    glue::make_class(m, "Command", {m.attr("BaseCommand")})
        .attr("help", py::str("Cap subscribers who have used up their data allowance, and lift caps whose reason has gone."))
        .def("handle", &handle)
        .def("_audit", &audit, "org"_a, "action"_a, "target"_a, "summary"_a)
        .def("_alerts", &alerts_pass, "org"_a, "subscribers"_a, "totals"_a)
        .def("_alerts_problem", &alerts_problem, "org"_a, "why"_a)
        .def("_cap", &cap, "org"_a, "s"_a, "t"_a)
        .def("_lift", &lift, "org"_a, "s"_a)
        .finish();
}
