// The HTTP API's write endpoints for subscribers: create, change, suspend, reactivate, a new
// password, disconnect and delete.
//
// Every endpoint is wrapped by the host's api_view, which lets a request through only with a
// write key and the endpoint's one method, and gives it `request.api_org` and `request.api_key`.
// Every lookup is limited to the key's Organization, so another tenant's user name is answered
// "not_found" like one that does not exist, before any body is read. Every change of a
// subscriber's fields takes one road (_save): the plan is resolved by name within the
// Organization, the staff pages' SubscriberForm validates the values, and the host's write path
// saves them under the key's actor. A stored subscriber is changed through the write path's
// `change`, which reads it again under its row lock and has the form made from those values
// (so that concurrent requests never undo each other's changes); a new one through `save`, which
// hands back the form's refusal when another request took the user name in the meantime. The
// module writes nothing itself and catches nothing.
//
// The module-level names W, actions, live, SubscriberForm, Plan, Subscriber, S, WR, api_view, fail
// and respond are imported when it loads and read at every call, so the host and tests can
// replace them or their functions. Attributes are read by interned names and calls with keywords
// made with fixed keyword tuples (glue/fast.hpp): the request path is mostly such reads and calls.
#include <glue/fast.hpp>
#include <glue/glue.hpp>
#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;
namespace fast = glue::fast;
using fast::attr;
using fast::call;
using fast::call_method;
using fast::Keywords;
using glue::Name;

const fast::Attr W{"W"}, actions{"actions"}, live{"live"}, SubscriberForm{"SubscriberForm"}, Plan{"Plan"},
    Subscriber{"Subscriber"}, S{"S"}, WR{"WR"}, fail{"fail"}, respond{"respond"};

namespace n {
const Name api_org{"api_org"}, api_key{"api_key"}, name{"name"}, body{"body"}, META{"META"}, get{"get"},
    objects{"objects"}, filter{"filter"}, select_related{"select_related"}, first{"first"}, plan_id{"plan_id"},
    pk{"pk"}, username{"username"}, full_name{"full_name"}, email{"email"}, phone{"phone"}, status{"status"},
    billing_day{"billing_day"}, static_ipv4{"static_ipv4"}, static_ipv6{"static_ipv6"},
    delegated_ipv6_prefix{"delegated_ipv6_prefix"}, ipv6_pool{"ipv6_pool"}, ipv6_pool_id{"ipv6_pool_id"},
    plan{"plan"}, change{"change"}, save{"save"}, delete_{"delete"}, form_data{"form_data"}, parse{"parse"},
    changes{"changes"}, password{"password"}, invalid{"invalid"}, live_{"live"}, is_valid{"is_valid"},
    errors{"errors"}, subscriber{"subscriber"}, api_key_{"api_key"}, live_sessions{"live_sessions"},
    disconnect_session{"disconnect_session"}, changed{"changed"}, status_code{"status_code"},
    CONTENT_TYPE{"CONTENT_TYPE"}, NOT_CANCELLED{"NOT_CANCELLED"}, DELETED{"DELETED"}, bad_request{"bad_request"},
    not_found{"not_found"}, not_cancelled{"not_cancelled"}, suspended{"suspended"}, active{"active"};
}  // namespace n

const Keywords kOrgUsername{"organization", "username"};
const Keywords kOrgName{"organization", "name"};
const Keywords kInstanceOrg{"instance", "organization"};
const Keywords kWhat{"what"}, kWhy{"why"};
const Keywords kUsernameStatus{"username", "status"};

// The six values the write rules name, then the subscriber's addresses and pool: without those
// the form would empty them on every change.
const Name* const kCurrent[] = {&n::username,    &n::full_name,   &n::email,
                                &n::phone,       &n::status,      &n::billing_day,
                                &n::static_ipv4, &n::static_ipv6, &n::delegated_ipv6_prefix};

py::object not_found(py::handle username) {
    return call(fail.get(), {n::not_found}, kWhat, {glue::pct("Subscriber %s", username)});
}
py::object bad_request(py::handle why) { return call(fail.get(), {n::bad_request}, kWhy, {why}); }

py::object content_type(py::handle request) {
    return call_method(attr(request, n::META), n::get, {n::CONTENT_TYPE});
}

void set_item(py::handle mapping, const Name& key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// --- shared steps ----------------------------------------------------------------------------

py::object _mine(py::handle request, py::handle username) {
    py::object found = call(attr(attr(Subscriber.get(), n::objects), n::filter), {}, kOrgUsername,
                            {attr(request, n::api_org), username});
    return call_method(call_method(found, n::select_related, {n::plan}), n::first);
}

py::object _who(py::handle request) {
    return call(attr(W.get(), n::api_key_), {request, attr(attr(request, n::api_key), n::name)});
}

py::object _current(py::handle subscriber) {
    py::dict current;
    for (const Name* name : kCurrent) set_item(current, *name, attr(subscriber, *name));
    set_item(current, n::ipv6_pool, attr(subscriber, n::ipv6_pool_id));
    return current;
}

py::object _wanted(py::handle request, py::handle creating) {
    py::object rules = WR.get();
    py::object pair = call(attr(rules, n::parse), {attr(request, n::body), content_type(request)});
    if (glue::item(pair, 1).is_none()) return call(attr(rules, n::changes), {glue::item(pair, 0), creating});
    return pair;
}

// The refusal of a form: its messages by field, answered through `invalid`.
py::object refused(py::handle form) {
    py::dict errors;
    for (auto [name, messages] : py::dict(attr(form, n::errors))) {
        py::list texts;
        for (py::handle m : messages) texts.append(py::str(m));
        errors[name] = texts;
    }
    py::object refusal = call(attr(WR.get(), n::invalid), {errors});
    return call(respond.get(), {glue::item(refusal, 0), glue::item(refusal, 1)});
}

py::object _save(py::handle request, py::handle wanted, py::handle subscriber, py::handle extra) {
    py::object org = attr(request, n::api_org);
    bool existing = !subscriber.is_none();
    py::object wanted_plan = py::none();  // the key of the plan the values name, if they name one
    int names_plan = PySequence_Contains(wanted.ptr(), n::plan.ptr());
    if (names_plan < 0) throw py::error_already_set();
    if (names_plan) {
        py::object name = py::reinterpret_borrow<py::object>(wanted)[n::plan];
        // No plan's name holds a NUL character, and PostgreSQL cannot even compare one.
        Py_ssize_t nul = PyUnicode_Check(name.ptr()) ? PyUnicode_FindChar(name.ptr(), 0, 0, PY_SSIZE_T_MAX, 1) : -1;
        if (nul == -2) throw py::error_already_set();
        py::object plan = py::none();
        if (nul < 0) {
            py::object found = call(attr(attr(Plan.get(), n::objects), n::filter), {}, kOrgName, {org, name});
            plan = call_method(found, n::first);
        }
        if (plan.is_none())
            return bad_request(glue::pct("There is no plan named \"%s\" (GET plans lists them).", name));
        wanted_plan = attr(plan, n::pk);
    }
    // The form, from the values of the subscriber as they stand (read under its lock by the write
    // path for a change), the wanted values and the plan: the wanted one, else the stored one.
    py::object org_pk = attr(org, n::pk);
    py::object keep_wanted = py::reinterpret_borrow<py::object>(wanted);
    auto bind = [org, org_pk, keep_wanted, wanted_plan](py::object current) {
        bool stored = !current.is_none();
        py::object plan_key = !wanted_plan.is_none() ? wanted_plan : stored ? attr(current, n::plan_id) : py::none();
        py::object data = call(attr(WR.get(), n::form_data),
                               {stored ? _current(current) : py::object(py::none()), keep_wanted, org_pk, plan_key});
        return call(SubscriberForm.get(), {data}, kInstanceOrg, {current, org});
    };
    py::object write_path = actions.get();
    py::object who = _who(request);
    py::object form, saved, notices;
    if (existing) {
        py::object changed = call(attr(write_path, n::change), {org, subscriber, who, glue::closure("bind", bind)});
        auto outcome = glue::unpack(changed, 4);
        if (outcome[0].is_none()) return not_found(attr(subscriber, n::username));
        form = outcome[0];
        saved = outcome[1];
        notices = outcome[3];
    } else {
        form = bind(py::none());
        if (!glue::truthy(call_method(form, n::is_valid))) return refused(form);
        saved = glue::unpack(call(attr(write_path, n::save), {org, form, who, Py_None}), 2)[0];
    }
    if (saved.is_none()) return refused(form);
    py::object body = call(attr(S.get(), n::subscriber), {saved});
    if (existing) set_item(body, n::live_sessions, call(attr(WR.get(), n::live_), {notices}));
    if (!extra.is_none() && glue::truthy(extra)) {
        py::object more = py::reinterpret_borrow<py::object>(extra);
        for (py::handle key : more) body[key] = more[key];
    }
    return call(respond.get(), {py::int_(existing ? 200 : 201), body});
}

// --- create and change -----------------------------------------------------------------------

py::object create(py::handle request) {
    py::object pair = _wanted(request, Py_True);
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return bad_request(why);
    return _save(request, glue::item(pair, 0), Py_None, Py_None);
}

py::object change(py::handle request, py::handle username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object pair = _wanted(request, Py_False);
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return bad_request(why);
    return _save(request, glue::item(pair, 0), subscriber, Py_None);
}

// --- status, password, disconnect, delete ----------------------------------------------------

py::object _set_status(py::handle request, py::handle username, py::handle status) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    if (glue::eq(attr(subscriber, n::status), status)) {
        py::object body = call(attr(S.get(), n::subscriber), {subscriber});
        set_item(body, n::live_sessions, py::list());
        set_item(body, n::changed, Py_False);
        return call(respond.get(), {py::int_(200), body});
    }
    py::dict wanted, extra;
    set_item(wanted, n::status, status);
    set_item(extra, n::changed, Py_True);
    return _save(request, wanted, subscriber, extra);
}

py::object password(py::handle request, py::handle username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object rules = WR.get();
    py::object pair = call(attr(rules, n::parse), {attr(request, n::body), content_type(request)});
    if (glue::item(pair, 1).is_none()) pair = call(attr(rules, n::password), {glue::item(pair, 0)});
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return bad_request(why);
    py::dict wanted;
    set_item(wanted, n::password, glue::item(pair, 0));
    py::object answer = _save(request, wanted, subscriber, Py_None);
    if (glue::ne(attr(answer, n::status_code), py::int_(200))) return answer;
    // The saved shape and its notices are dropped: this answer carries nothing else.
    return call(respond.get(),
                {py::int_(200), py::dict("username"_a = attr(subscriber, n::username), "password_changed"_a = true)});
}

py::object disconnect(py::handle request, py::handle username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object stored = attr(subscriber, n::username);
    py::object layer = live.get();
    py::object sessions = call(attr(layer, n::live_sessions), {attr(request, n::api_org), stored});
    bool was_online = glue::truthy(sessions);
    py::list outcomes;
    for (py::handle session : sessions)
        outcomes.append(call(attr(layer, n::disconnect_session), {session, _who(request)}));
    return call(respond.get(), {py::int_(200), py::dict("username"_a = stored, "was_online"_a = was_online,
                                                        "live_sessions"_a = call(attr(WR.get(), n::live_), {outcomes}))});
}

py::object delete_(py::handle request, py::handle username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object stored = attr(subscriber, n::username);
    py::object write_path = actions.get();
    auto result = glue::unpack(
        call(attr(write_path, n::delete_), {attr(request, n::api_org), subscriber, _who(request)}), 2);
    if (glue::eq(result[0], attr(write_path, n::NOT_CANCELLED))) {
        return call(fail.get(), {n::not_cancelled}, kUsernameStatus, {stored, attr(subscriber, n::status)});
    }
    if (glue::ne(result[0], attr(write_path, n::DELETED))) return not_found(username);
    return call(respond.get(), {py::int_(200), py::dict("username"_a = stored, "deleted"_a = true,
                                                        "live_sessions"_a = call(attr(WR.get(), n::live_), {result[1]}))});
}

// --- entry points ----------------------------------------------------------------------------

py::object suspend(py::handle request, py::handle username) { return _set_status(request, username, n::suspended); }
py::object reactivate(py::handle request, py::handle username) { return _set_status(request, username, n::active); }

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The HTTP API's write endpoints for subscribers.";
    glue::publish(m, {{"W", "apps.audit.who"},
                      {"actions", "apps.subscribers.actions"},
                      {"live", "apps.subscribers.live"},
                      {"SubscriberForm", "apps.subscribers.forms:SubscriberForm"},
                      {"Plan", "apps.subscribers.models:Plan"},
                      {"Subscriber", "apps.subscribers.models:Subscriber"},
                      {"S", "apps.api.shape"},
                      {"WR", "apps.api.writes"},
                      {"api_view", "apps.api.auth:api_view"},
                      {"fail", "apps.api.auth:fail"},
                      {"respond", "apps.api.auth:respond"}});

    using fast::def;
    def<&_mine>(m, "_mine(request, username)", "The key's Organization's subscriber of that user name, or None.");
    def<&_who>(m, "_who(request)", "The Who of the request's API key.");
    def<&_current>(m, "_current(subscriber)", "The stored values a change starts from.");
    def<&_wanted>(m, "_wanted(request, creating)", "(wanted values, None) or (anything, refusal).");
    def<&_set_status>(m, "_set_status(request, username, status)", "Suspend or reactivate.");
    def<&_save>(m, "_save(request, wanted, subscriber=None, extra=None)", "Validate, save, answer.");

    // The endpoints, each wrapped by the host's key check for its one method.
    py::object api_view = m.attr("api_view");
    auto view = [&](const char* method) { return api_view("needs_write"_a = true, "methods"_a = py::make_tuple(method)); };
    def<&create>(m, "create(request)", "POST subscribers/: a new subscriber (201).", {view("POST")});
    def<&change>(m, "change(request, username)", "PATCH subscribers/<username>/.", {view("PATCH")});
    def<&suspend>(m, "suspend(request, username)", "POST subscribers/<username>/suspend.", {view("POST")});
    def<&reactivate>(m, "reactivate(request, username)", "POST subscribers/<username>/reactivate.", {view("POST")});
    def<&password>(m, "password(request, username)", "POST subscribers/<username>/password.", {view("POST")});
    def<&disconnect>(m, "disconnect(request, username)", "POST subscribers/<username>/disconnect.", {view("POST")});
    def<&delete_>(m, "delete(request, username)", "DELETE subscribers/<username>/.", {view("DELETE")});
}
