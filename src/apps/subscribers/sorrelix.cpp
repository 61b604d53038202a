// Staff pages for an Organization's plans: the list, create and edit pages, and the handlers
// that add and remove a plan's extra RADIUS attributes. The host's subscriber pages add and
// remove a subscriber's attribute rows through the same two steps (`add_attribute`,
// `remove_attribute`).
//
// Every write runs in one transaction with the plan's RADIUS re-sync and its audit entry; a
// changed speed is pushed to live sessions through the live-action layer after the commit.
// Host modules (live, record) and the audit helpers are reached through their module objects at
// each call, so the host and tests can patch their functions.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>

#include <string>

namespace {
using namespace pybind11::literals;
namespace pages = glue::pages;

// Framework.
glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy get_object_or_404{"django.shortcuts:get_object_or_404"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy render{"django.shortcuts:render"};
// Host.
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late write_required{"apps.accounts.permissions:write_required"};
glue::Late live{"apps.subscribers.live"};
glue::Late record{"apps.audit.record"};
glue::Late Plan{"apps.subscribers.models:Plan"};
glue::Late PlanAttribute{"apps.subscribers.models:PlanAttribute"};
glue::Late Subscriber{"apps.subscribers.models:Subscriber"};
// Other modules of the system.
glue::Late who{"apps.audit.who"};
glue::Late PlanForm{"apps.subscribers.forms:PlanForm"};
glue::Late PlanAttributeForm{"apps.subscribers.forms:PlanAttributeForm"};

const char* const PLAN_FORM = "subscribers/plan_form.html";
const pages::Audit kCreated{"plan", "plan.created"};
const pages::Audit kEdited{"plan", "plan.edited"};

// The posted data with `organization` replaced by the staff member's own: validation (the
// field's choices and any uniqueness rule that includes the Organization) then runs in the
// caller's tenant, never in the one a crafted post names.
py::object own_post(py::handle request, py::handle org) {
    py::object data = request.attr("POST").attr("copy")();
    data.attr("__setitem__")("organization", py::str(org.attr("pk")));
    return data;
}

py::object plan_list(py::object request) {
    return pages::list_page(request, "subscribers/plan_list.html", "plans", Plan.get());
}

py::object plan_create(py::object request) {
    py::object org = pages::organization_or_404(request);
    return pages::form_page(
        request,
        [&](py::object data) {
            if (data.is_none()) return PlanForm("initial"_a = py::dict("organization"_a = org));
            return PlanForm(own_post(request, org));
        },
        [&](py::object form) {
            py::object plan = pages::save_audited(request, org, form, kCreated, py::none(), true);
            glue::messages::success(
                request, glue::pct("Plan \"%s\" created. You can add advanced attributes to it now.", plan.attr("name")));
            return redirect("plan-edit", plan.attr("pk"));
        },
        [&](py::object form) { return render(request, PLAN_FORM, py::dict("form"_a = form, "organization"_a = org)); });
}

py::object plan_edit(py::object request, py::object pk) {
    py::object org = get_organization(request);
    py::object plan = get_object_or_404(Plan, "pk"_a = pk, "organization"_a = org);
    // Read before any form is bound: validation writes the posted values into `plan`.
    py::object old_rate = live.attr("current_rate")(plan);
    py::object before = record.attr("snapshot")(plan);
    auto valid = [&](py::object form) {
        py::object saved = pages::save_audited(request, org, form, kEdited, before, true);
        // Committed: what follows acts on routers and cannot undo the save.
        py::object new_rate = live.attr("current_rate")(saved);
        if (glue::ne(new_rate, old_rate)) {
            // Subscribers whose allowance cap is in force keep their slowed or cut-off state:
            // pushing the plan's full rate would lift the cap until their next login.
            py::object usernames = glue::objects(Subscriber)
                                       .attr("filter")("organization"_a = org, "plan"_a = saved,
                                                       "status"_a = Subscriber.attr("Status").attr("ACTIVE"),
                                                       "capped_period__isnull"_a = true)
                                       .attr("values_list")("username", "flat"_a = true);
            pages::flash(request, live.attr("apply_speed")(org, usernames, new_rate, who.attr("staff")(request),
                                                           "plan speed change",
                                                           glue::pct("Plan \"%s\" updated.", saved.attr("name"))));
        } else {
            glue::messages::success(request,
                                    glue::pct("Plan \"%s\" updated and re-synced to RADIUS.", saved.attr("name")));
        }
        return redirect("plan-edit", saved.attr("pk"));
    };
    return pages::form_page(
        request,
        [&](py::object data) {
            if (data.is_none()) return PlanForm("instance"_a = plan);
            return PlanForm(own_post(request, org), "instance"_a = plan);
        },
        valid,
        [&](py::object form) {
            return render(request, PLAN_FORM,
                          py::dict("form"_a = form, "organization"_a = org, "editing"_a = plan,
                                   "extra_attributes"_a = plan.attr("extra_attributes").attr("all")(),
                                   "attribute_form"_a = PlanAttributeForm()));
        });
}

py::object plan_attribute_add(py::object request, py::object plan_pk) {
    py::object org = get_organization(request);
    py::object plan = get_object_or_404(Plan, "pk"_a = plan_pk, "organization"_a = org);
    return pages::action(request, redirect("plan-edit", plan.attr("pk")), [&] {
        py::object form = PlanAttributeForm(request.attr("POST"));
        // An invalid form is dropped: every outcome is the redirect to the edit page.
        if (!glue::truthy(form.attr("is_valid")())) return;
        py::object name = plan.attr("name");
        py::object row = pages::add_attribute(request, org, plan, form, "plan", name);
        glue::messages::success(request, glue::pct("Added %s to %s.", row.attr("attribute"), name));
    });
}

py::object plan_attribute_delete(py::object request, py::object plan_pk, py::object pk) {
    py::object org = get_organization(request);
    py::object plan = get_object_or_404(Plan, "pk"_a = plan_pk, "organization"_a = org);
    py::object row = get_object_or_404(PlanAttribute, "pk"_a = pk, "plan"_a = plan);
    return pages::action(request, redirect("plan-edit", plan.attr("pk")), [&] {
        pages::remove_attribute(request, org, plan, row, "plan", plan.attr("name"));
        glue::messages::success(request, py::str("Attribute removed."));
    });
}

// The same two steps for the extra attribute rows of any record, for the host's pages of other
// records (a subscriber's attributes): the row saved or deleted with the owner's RADIUS re-sync
// and the audit entry in one transaction (glue::pages::add_attribute and remove_attribute).
py::object add_attribute(py::object request, py::object org, py::object owner, py::object form, std::string owner_field,
                         py::object target, py::object only) {
    return pages::add_attribute(request, org, owner, form, owner_field.c_str(), target, only);
}

void remove_attribute(py::object request, py::object org, py::object owner, py::object row, std::string owner_field,
                      py::object target, py::object only) {
    pages::remove_attribute(request, org, owner, row, owner_field.c_str(), target, only);
}
}  // namespace

GLUE_MODULE(m) {
    // The module imports all of these when it loads; if one is missing it does not load.
    glue::load(login_required, get_object_or_404, redirect, render, get_organization, write_required, record, live,
               Plan, PlanAttribute, Subscriber, who, PlanForm, PlanAttributeForm);

    glue::def_decorated(m, "plan_list", {login_required}, &plan_list, "request"_a);
    glue::def_decorated(m, "plan_create", {write_required}, &plan_create, "request"_a);
    glue::def_decorated(m, "plan_edit", {write_required}, &plan_edit, "request"_a, "pk"_a);
    glue::def_decorated(m, "plan_attribute_add", {write_required}, &plan_attribute_add, "request"_a, "plan_pk"_a);
    glue::def_decorated(m, "plan_attribute_delete", {write_required}, &plan_attribute_delete, "request"_a,
                        "plan_pk"_a, "pk"_a);
    m.def("add_attribute", &add_attribute, "request"_a, "org"_a, "owner"_a, "form"_a, "owner_field"_a, "target"_a,
          "only"_a = py::none(),
          "Saves a valid attribute form's row for `owner` with its RADIUS re-sync and audit entry; the row.");
    m.def("remove_attribute", &remove_attribute, "request"_a, "org"_a, "owner"_a, "row"_a, "owner_field"_a,
          "target"_a, "only"_a = py::none(),
          "Deletes `owner`'s attribute row with its RADIUS re-sync and audit entry (removal rows).");
}
