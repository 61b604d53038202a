// The commit of an import: the content of a move file from another server becomes a new
// Organization with its owner's membership, its plans (with their extra attributes), its
// subscribers (with their RADIUS check and reply rows) and its routers, and one audit entry,
// all in one transaction. Nothing of a failed import remains, and no result is returned before
// the commit has succeeded.
//
// The move file is outside input. Before a row is written the import refuses what would harm
// this server's other tenants or its FreeRADIUS: a RADIUS value FreeRADIUS would expand, misread
// or not send as written (the host's `radius_value` rule for the value's attribute), a user name that another Organization holds or once
// held or that is a voucher code, a status the subscriber records do not know, and a router
// without a secret, with an address that is no IP address or prefix, or with an address another
// router already has. Each refusal is a ValueError that rolls the whole import back.
#include <glue/glue.hpp>

#include <string>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

// Published (the table in GLUE_MODULE) and read at each use, so the host and tests can replace
// them: the transaction, the audit recorder and the move file's mapping.
glue::Late transaction{":transaction"};
glue::Late audit{":audit"};
glue::Late mapping{":mapping"};
glue::Late Membership{"apps.accounts.models:Membership"};
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late Nas{"apps.radius.models:Nas"};
glue::Late RadCheck{"apps.radius.models:RadCheck"};
glue::Late RadReply{"apps.radius.models:RadReply"};
glue::Late Plan{"apps.subscribers.models:Plan"};
glue::Late PlanAttribute{"apps.subscribers.models:PlanAttribute"};
glue::Late Subscriber{"apps.subscribers.models:Subscriber"};
glue::Late UsernameOwner{"apps.subscribers.models:UsernameOwner"};
glue::Late Voucher{"apps.subscribers.models:Voucher"};
glue::Late radius_value{"apps.subscribers.models:radius_value"};  // the host's one rule for RADIUS values
glue::Late unique_slug{":_unique_slug"};
glue::Late customer_details{":_customer_details"};
glue::Lazy slugify{"django.utils.text:slugify"};
glue::Lazy ip_network{"ipaddress:ip_network"};

constexpr const char* kPlanClass = "ISP-Plan-Class";

py::object value_or(py::handle value, py::handle dflt) {
    return py::reinterpret_borrow<py::object>(glue::truthy(value) ? value : dflt);
}

py::str text(long n) { return py::str(std::to_string(n)); }

// The first of `columns` whose value in the row is not empty, or None.
py::object first_filled(py::handle row, std::initializer_list<const char*> columns) {
    for (const char* c : columns) {
        py::object v = row.attr("get")(c);
        if (glue::truthy(v)) return v;
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Refusals

// A value that FreeRADIUS would expand (a back-quoted one), misread (control characters) or not
// send as written for its attribute: the host's rule for every RADIUS row it writes.
void check_value(py::handle value, const char* whose, py::handle owner, py::handle attribute) {
    py::object why;
    if (!glue::unless_value_error([&] { return radius_value(value, attribute); }, &why))
        throw py::value_error(glue::str(glue::pct("The %s value of %s %s is refused: %s", attribute, whose, owner, why)));
}

void check_name_free(py::handle username, py::handle org) {
    py::object taken = glue::objects(UsernameOwner)
                           .attr("filter")("username"_a = username)
                           .attr("exclude")("organization"_a = org)
                           .attr("exists")();
    if (glue::truthy(taken))
        throw py::value_error(glue::str(glue::pct("The user name %s belongs, or belonged, to another Organization.", username)));
    if (glue::truthy(glue::objects(Voucher).attr("filter")("code"_a = username).attr("exists")()))
        throw py::value_error(glue::str(glue::pct("The user name %s is a voucher code.", username)));
}

void check_status(py::handle username, py::handle status) {
    py::object known = Subscriber.attr("Status").attr("values");
    int in = PySequence_Contains(known.ptr(), status.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in)
        throw py::value_error(glue::str(glue::pct("Subscriber %s has the status %r, which is not one of %s.", username,
                                                  status, py::str(", ").attr("join")(known))));
}

// The network a router's address stands for, for telling two spellings of one address apart.
py::object network_of(py::handle nasname) {
    auto net = glue::unless_value_error([&] { return ip_network(nasname, "strict"_a = false); });
    return net ? *net : py::object(py::none());
}

// The routers of the whole server, by the network their address stands for.
py::set known_routers() {
    py::set known;
    for (py::handle nasname : glue::objects(Nas).attr("values_list")("nasname", "flat"_a = true)) {
        py::object net = network_of(nasname);
        if (!net.is_none()) known.add(net);
    }
    return known;
}

// FreeRADIUS refuses a client without a secret, and a second router on one address would take
// over another tenant's logins and login records.
void check_router(py::handle entry, py::handle nasname, py::handle secret, const py::set& existing, py::set& seen) {
    py::object name = value_or(entry.attr("shortname"), nasname);
    if (!glue::truthy(secret))
        throw py::value_error(glue::str(glue::pct("Router %s has no shared secret.", name)));
    py::object net = network_of(nasname);
    if (net.is_none())
        throw py::value_error(glue::str(glue::pct("Router %s: %s is not an IP address or prefix.", name, nasname)));
    if (existing.contains(net))
        throw py::value_error(glue::str(glue::pct("Router %s: the address %s is already a router of this server.", name, nasname)));
    if (seen.contains(net))
        throw py::value_error(glue::str(glue::pct("Router %s: the address %s appears twice in the import.", name, nasname)));
    seen.add(net);
}

// ---------------------------------------------------------------------------------------------

py::object make_plan(py::handle org, py::handle entry, bool keep_plan_class) {
    py::object plan = Plan("organization"_a = org, "name"_a = entry.attr("name"),
                           "vendor"_a = value_or(entry.attr("vendor"), py::str("other")),
                           "download_mbps"_a = entry.attr("download_mbps"), "upload_mbps"_a = entry.attr("upload_mbps"),
                           "simultaneous_use"_a = value_or(entry.attr("simultaneous_use"), py::int_(1)),
                           "session_timeout_minutes"_a = entry.attr("session_timeout_minutes"),
                           "idle_timeout_minutes"_a = entry.attr("idle_timeout_minutes"),
                           "time_cap_hours"_a = entry.attr("time_cap_hours"));
    plan.attr("save")();
    for (py::handle pair : entry.attr("extras")) {
        std::vector<py::object> item = glue::unpack(pair, 2);
        if (!keep_plan_class && glue::eq(item[0], py::str(kPlanClass))) continue;
        check_value(item[1], "plan", entry.attr("name"), item[0]);
        glue::objects(PlanAttribute).attr("create")("plan"_a = plan, "attribute"_a = item[0], "value"_a = item[1]);
    }
    plan.attr("sync_to_radius")();
    return plan;
}

py::object fallback_plan(py::handle org, py::handle group) {
    py::object plan = Plan("organization"_a = org, "name"_a = value_or(group, py::str("imported")),
                           "vendor"_a = "other", "simultaneous_use"_a = 1);
    plan.attr("save")();
    plan.attr("sync_to_radius")();
    return plan;
}

void write_rows(py::handle model, py::handle username, py::handle rows, const char* default_op) {
    for (py::handle row : rows) {
        std::vector<py::object> item = glue::unpack(row, 3);
        check_value(item[2], "subscriber", username, item[0]);
        glue::objects(model).attr("create")("username"_a = username, "attribute"_a = item[0],
                                            "op"_a = value_or(item[1], py::str(default_op)), "value"_a = item[2]);
    }
}

void make_subscriber(py::handle org, py::handle entry, py::dict& plan_by_group, py::dict& details_by_user) {
    py::object group = entry.attr("plan_group");
    py::object plan = plan_by_group.attr("get")(group);
    if (plan.is_none()) {
        plan = fallback_plan(org, group);
        plan_by_group[group] = plan;
    }
    py::object username = entry.attr("username");
    py::object status = entry.attr("status");
    py::object details = details_by_user.attr("get")(username, py::dict());
    check_status(username, status);
    check_name_free(username, org);
    py::object subscriber = Subscriber("organization"_a = org, "plan"_a = plan, "username"_a = username,
                                       "status"_a = status, "full_name"_a = details.attr("get")("full_name", ""),
                                       "email"_a = details.attr("get")("email", ""),
                                       "phone"_a = details.attr("get")("phone", ""));
    subscriber.attr("save")();
    glue::objects(UsernameOwner).attr("get_or_create")("username"_a = username, "organization"_a = org,
                                                       "deleted_at"_a = py::none());
    subscriber.attr("sync_to_radius")();
    write_rows(RadCheck, username, entry.attr("password_rows"), ":=");
    write_rows(RadCheck, username, entry.attr("check_rows"), ":=");
    write_rows(RadReply, username, entry.attr("reply_rows"), "=");
}

py::dict do_import(py::object bundle, py::object org_name, py::object keep_plan_class, py::object customers_as_details,
                   py::object who, py::object owner) {
    py::object mapped = mapping.attr("build")(bundle.attr("tables"), bundle.attr("clients"));
    py::dict details_by_user = glue::truthy(customers_as_details) ? py::dict(customer_details(bundle)) : py::dict();
    bool keep = glue::truthy(keep_plan_class);

    py::dict result = glue::with(transaction.attr("atomic")(), [&] {
        py::object org = glue::objects(Organization).attr("create")("name"_a = org_name, "slug"_a = unique_slug(org_name));
        if (!owner.is_none())
            glue::objects(Membership).attr("create")("user"_a = owner, "organization"_a = org,
                                                     "role"_a = Membership.attr("Role").attr("OWNER"));

        py::object plans = mapped.attr("plans"), subscribers = mapped.attr("subscribers"), routers = mapped.attr("routers");
        py::dict plan_by_group;
        for (py::handle entry : plans) plan_by_group[entry.attr("name")] = make_plan(org, entry, keep);
        for (py::handle entry : subscribers) make_subscriber(org, entry, plan_by_group, details_by_user);
        py::set existing = known_routers(), seen;
        for (py::handle entry : routers) {
            py::object nasname = entry.attr("nasname");
            py::object secret = value_or(entry.attr("secret"), py::str(""));
            check_router(entry, nasname, secret, existing, seen);
            glue::objects(Nas).attr("create")("organization"_a = org,
                                              "shortname"_a = value_or(entry.attr("shortname"), nasname),
                                              "nasname"_a = nasname,
                                              "type"_a = value_or(entry.attr("type"), py::str("other")),
                                              "secret"_a = secret);
        }

        long n_plans = static_cast<long>(py::len(plans)), n_subscribers = static_cast<long>(py::len(subscribers)),
             n_routers = static_cast<long>(py::len(routers));
        py::dict out;
        out["organization"] = org.attr("name");
        out["plans"] = n_plans;
        out["subscribers"] = n_subscribers;
        out["routers"] = n_routers;
        out["warnings"] = mapped.attr("warnings");

        py::object server = value_or(mapping.attr("server_name")(bundle.attr("facts")), py::str("an old server"));
        py::str summary = glue::pct("Imported %s subscribers, %s plans and %s routers from %s", text(n_subscribers),
                                    text(n_plans), text(n_routers), server);
        py::list rows;
        rows.append(py::list(py::make_tuple("Subscribers", "", text(n_subscribers))));
        rows.append(py::list(py::make_tuple("Plans", "", text(n_plans))));
        rows.append(py::list(py::make_tuple("Routers", "", text(n_routers))));
        rows.append(py::list(py::make_tuple("From", "", server)));
        audit.attr("record")(py::none(), org, "import.completed", org.attr("name"), summary, rows, "by"_a = who);
        return out;
    });
    return result;
}

py::str unique_slug_of(py::object name) {
    py::str base(slugify(name));
    if (!glue::truthy(base)) base = py::str("imported");
    py::str candidate = base;
    for (long n = 2; glue::truthy(glue::objects(Organization).attr("filter")("slug"_a = candidate).attr("exists")()); ++n)
        candidate = glue::pct("%s-%s", base, text(n));
    return candidate;
}

py::dict customer_details_of(py::object bundle) {
    py::dict details;
    for (py::handle row : bundle.attr("tables").attr("get")("customers", py::list())) {
        py::object user = first_filled(row, {"username", "login", "user"});
        if (user.is_none()) continue;
        py::object name = first_filled(row, {"full_name", "name"});
        if (name.is_none()) {
            py::list parts;
            for (const char* c : {"first_name", "last_name"}) {
                py::object v = row.attr("get")(c);
                if (glue::truthy(v)) parts.append(v);
            }
            name = py::str(" ").attr("join")(parts);
        }
        py::object email = value_or(row.attr("get")("email"), py::str(""));
        py::object phone = value_or(first_filled(row, {"phone", "telephone"}), py::str(""));
        py::dict entry;
        entry["full_name"] = name.attr("strip")();
        entry["email"] = email.attr("strip")();
        entry["phone"] = phone.attr("strip")();
        details[user] = entry;
    }
    return details;
}

}  // namespace

GLUE_MODULE(m) {
    glue::publish(m, {{"transaction", "django.db:transaction"},
                      {"audit", "apps.audit.record"},
                      {"mapping", "apps.importer.mapping"}});
    m.def("do_import", &do_import, "bundle"_a, "org_name"_a, "keep_plan_class"_a = true,
          "customers_as_details"_a = false, "who"_a = py::none(), "owner"_a = py::none());
    m.def("_unique_slug", &unique_slug_of, "name"_a);
    m.def("_customer_details", &customer_details_of, "bundle"_a);
}
