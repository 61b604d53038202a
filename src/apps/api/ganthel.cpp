// The HTTP API's write endpoints for subscribers: create, change, suspend, reactivate, a new
// password, disconnect and delete.
//
// Every endpoint is wrapped by the host's api_view, which lets a request through only with a
// write key and the endpoint's one method, and gives it `request.api_org` and `request.api_key`.
// Every lookup is limited to the key's Organization, so another tenant's user name is answered
// "not_found" like one that does not exist, before any body is read. Every change of a
// subscriber's fields takes one road (_save): the plan is resolved by name within the
// Organization, the staff pages' SubscriberForm validates the values, and the host's write path
// saves them under the key's actor. The module writes nothing itself and catches nothing.
//
// The module-level names W, actions, live, SubscriberForm, Plan, Subscriber, S, WR, api_view, fail
// and respond are imported when it loads and read at every call, so the host and tests can
// replace them or their functions.
#include <glue/glue.hpp>
#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

glue::Late W{":W"};
glue::Late actions{":actions"};
glue::Late live{":live"};
glue::Late SubscriberForm{":SubscriberForm"};
glue::Late Plan{":Plan"};
glue::Late Subscriber{":Subscriber"};
glue::Late S{":S"};
glue::Late WR{":WR"};
glue::Late api_view{":api_view"};
glue::Late fail{":fail"};
glue::Late respond{":respond"};

py::object not_found(py::handle username) { return fail("not_found", "what"_a = glue::pct("Subscriber %s", username)); }

py::object content_type(py::handle request) { return request.attr("META").attr("get")("CONTENT_TYPE"); }

// --- shared steps ----------------------------------------------------------------------------

py::object _mine(py::object request, py::object username) {
    return glue::objects(Subscriber)
        .attr("filter")("organization"_a = request.attr("api_org"), "username"_a = username)
        .attr("select_related")("plan")
        .attr("first")();
}

py::object _who(py::object request) { return W.attr("api_key")(request, request.attr("api_key").attr("name")); }

// The stored values the form starts from. Beside the six the write rules name, the subscriber's
// addresses and pool travel too: without them the form would empty them on every change.
py::object _current(py::object subscriber) {
    py::dict current;
    for (const char* name : {"username", "full_name", "email", "phone", "status", "billing_day", "static_ipv4",
                             "static_ipv6", "delegated_ipv6_prefix"})
        current[name] = subscriber.attr(name);
    current["ipv6_pool"] = subscriber.attr("ipv6_pool_id");
    return current;
}

py::object _wanted(py::object request, py::object creating) {
    py::object pair = WR.attr("parse")(request.attr("body"), content_type(request));
    if (glue::item(pair, 1).is_none()) return WR.attr("changes")(glue::item(pair, 0), creating);
    return pair;
}

py::object _save(py::object request, py::object wanted, py::object subscriber, py::object extra) {
    py::object org = request.attr("api_org");
    bool existing = !subscriber.is_none();
    py::object plan_key = existing ? py::object(subscriber.attr("plan_id")) : py::object(py::none());
    if (glue::truthy(wanted.attr("__contains__")("plan"))) {
        py::object name = wanted["plan"];
        py::object plan = glue::objects(Plan).attr("filter")("organization"_a = org, "name"_a = name).attr("first")();
        if (plan.is_none())
            return fail("bad_request", "why"_a = glue::pct("There is no plan named \"%s\" (GET plans lists them).", name));
        plan_key = plan.attr("pk");
    }
    py::object before = existing ? actions.attr("prior")(subscriber) : py::object(py::none());
    py::object current = existing ? _current(subscriber) : py::object(py::none());
    py::object data = WR.attr("form_data")(current, wanted, org.attr("pk"), plan_key);
    py::object form = SubscriberForm(data, "instance"_a = subscriber, "organization"_a = org);
    if (!glue::truthy(form.attr("is_valid")())) {
        py::dict errors;
        for (auto [name, messages] : py::dict(form.attr("errors"))) {
            py::list texts;
            for (py::handle m : messages) texts.append(py::str(m));
            errors[name] = texts;
        }
        py::object refusal = WR.attr("invalid")(errors);
        return respond(glue::item(refusal, 0), glue::item(refusal, 1));
    }
    auto saved = glue::unpack(actions.attr("save")(org, form, _who(request), before), 2);
    py::object body = S.attr("subscriber")(saved[0]);
    if (existing) body["live_sessions"] = WR.attr("live")(saved[1]);
    if (!extra.is_none() && glue::truthy(extra))
        for (py::handle key : extra) body[key] = extra[key];
    return respond(existing ? 200 : 201, body);
}

// --- create and change -----------------------------------------------------------------------

py::object create(py::object request) {
    py::object pair = _wanted(request, py::bool_(true));
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return fail("bad_request", "why"_a = why);
    return _save(request, glue::item(pair, 0), py::none(), py::none());
}

py::object change(py::object request, py::object username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object pair = _wanted(request, py::bool_(false));
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return fail("bad_request", "why"_a = why);
    return _save(request, glue::item(pair, 0), subscriber, py::none());
}

// --- status, password, disconnect, delete ----------------------------------------------------

py::object _set_status(py::object request, py::object username, py::object status) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    if (glue::eq(subscriber.attr("status"), status)) {
        py::object body = S.attr("subscriber")(subscriber);
        body["live_sessions"] = py::list();
        body["changed"] = false;
        return respond(200, body);
    }
    return _save(request, py::dict("status"_a = status), subscriber, py::dict("changed"_a = true));
}

py::object suspend(py::object request, py::object username) {
    return _set_status(request, username, py::str("suspended"));
}

py::object reactivate(py::object request, py::object username) {
    return _set_status(request, username, py::str("active"));
}

py::object password(py::object request, py::object username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object pair = WR.attr("parse")(request.attr("body"), content_type(request));
    if (glue::item(pair, 1).is_none()) pair = WR.attr("password")(glue::item(pair, 0));
    py::object why = glue::item(pair, 1);
    if (glue::truthy(why)) return fail("bad_request", "why"_a = why);
    py::object answer = _save(request, py::dict("password"_a = glue::item(pair, 0)), subscriber, py::none());
    if (glue::ne(answer.attr("status_code"), py::int_(200))) return answer;
    // The saved shape and its notices are dropped: this answer carries nothing else.
    return respond(200, py::dict("username"_a = subscriber.attr("username"), "password_changed"_a = true));
}

py::object disconnect(py::object request, py::object username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object stored = subscriber.attr("username");
    py::object sessions = live.attr("live_sessions")(request.attr("api_org"), stored);
    bool was_online = glue::truthy(sessions);
    py::list outcomes;
    for (py::handle session : sessions) outcomes.append(live.attr("disconnect_session")(session, _who(request)));
    return respond(200, py::dict("username"_a = stored, "was_online"_a = was_online,
                                 "live_sessions"_a = WR.attr("live")(outcomes)));
}

py::object delete_(py::object request, py::object username) {
    py::object subscriber = _mine(request, username);
    if (subscriber.is_none()) return not_found(username);
    py::object stored = subscriber.attr("username");
    auto result = glue::unpack(actions.attr("delete")(request.attr("api_org"), subscriber, _who(request)), 2);
    if (glue::eq(result[0], actions.attr("NOT_CANCELLED")))
        return fail("not_cancelled", "username"_a = stored, "status"_a = subscriber.attr("status"));
    if (glue::ne(result[0], actions.attr("DELETED"))) return not_found(username);
    return respond(200, py::dict("username"_a = stored, "deleted"_a = true,
                                 "live_sessions"_a = WR.attr("live")(result[1])));
}

// api_view(needs_write=True, methods=(method,)), made as each endpoint is defined.
py::object writing(const char* method) { return api_view("needs_write"_a = true, "methods"_a = py::make_tuple(method)); }

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The HTTP API's write endpoints for subscribers.";
    glue::import_as(m, "W", "apps.audit.who");
    glue::import_as(m, "actions", "apps.subscribers.actions");
    glue::import_as(m, "live", "apps.subscribers.live");
    glue::import_as(m, "SubscriberForm", "apps.subscribers.forms:SubscriberForm");
    glue::import_as(m, "Plan", "apps.subscribers.models:Plan");
    glue::import_as(m, "Subscriber", "apps.subscribers.models:Subscriber");
    glue::import_as(m, "S", "apps.api.shape");
    glue::import_as(m, "WR", "apps.api.writes");
    glue::import_as(m, "api_view", "apps.api.auth:api_view");
    glue::import_as(m, "fail", "apps.api.auth:fail");
    glue::import_as(m, "respond", "apps.api.auth:respond");

    m.def("_mine", &_mine, "request"_a, "username"_a, "The key's Organization's subscriber of that name, or None.");
    m.def("_who", &_who, "request"_a, "The Who of the request's API key.");
    m.def("_current", &_current, "subscriber"_a, "The stored values a change starts from.");
    m.def("_wanted", &_wanted, "request"_a, "creating"_a, "(wanted values, None) or (anything, refusal).");
    m.def("_save", &_save, "request"_a, "wanted"_a, "subscriber"_a = py::none(), "extra"_a = py::none(),
          "Validate and save, and answer.");
    m.def("_set_status", &_set_status, "request"_a, "username"_a, "status"_a, "Suspend or reactivate.");

    glue::def_decorated(m, "create", {writing("POST")}, &create, "request"_a);
    glue::def_decorated(m, "change", {writing("PATCH")}, &change, "request"_a, "username"_a);
    glue::def_decorated(m, "suspend", {writing("POST")}, &suspend, "request"_a, "username"_a);
    glue::def_decorated(m, "reactivate", {writing("POST")}, &reactivate, "request"_a, "username"_a);
    glue::def_decorated(m, "password", {writing("POST")}, &password, "request"_a, "username"_a);
    glue::def_decorated(m, "disconnect", {writing("POST")}, &disconnect, "request"_a, "username"_a);
    glue::def_decorated(m, "delete", {writing("DELETE")}, &delete_, "request"_a, "username"_a);
}
