// Staff pages for an Organization's IPv6 delegation pools: list, create and edit.
//
// A pool change is the pool record and its audit entry, committed together; pools have no
// RADIUS rows of their own, so nothing is re-synced and no router is touched.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>

namespace {
using namespace pybind11::literals;
namespace pages = glue::pages;

glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy get_object_or_404{"django.shortcuts:get_object_or_404"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy render{"django.shortcuts:render"};
glue::Late get_organization{"apps.accounts.permissions:get_organization"};
glue::Late write_required{"apps.accounts.permissions:write_required"};
glue::Late record{"apps.audit.record"};
glue::Late IPv6DelegationPool{"apps.subscribers.models:IPv6DelegationPool"};
glue::Late IPv6PoolForm{"apps.subscribers.forms:IPv6PoolForm"};

const char* const POOL_FORM = "subscribers/ipv6_pool_form.html";
const pages::Audit kCreated{"IPv6 pool", "ipv6pool.created"};
const pages::Audit kEdited{"IPv6 pool", "ipv6pool.edited"};

py::object pool_list(py::object request) {
    return pages::list_page(request, "subscribers/ipv6_pool_list.html", "pools", IPv6DelegationPool.get());
}

py::object pool_create(py::object request) {
    // Without a current Organization the form could not check overlaps and the pool would
    // belong to nobody.
    py::object org = pages::organization_or_404(request);
    return pages::form_page(
        request, [&](py::object data) { return IPv6PoolForm(data, "organization"_a = org); },
        [&](py::object form) {
            py::object pool = pages::save_audited(request, org, form, kCreated);
            glue::messages::success(request, glue::pct("IPv6 pool \"%s\" created.", pool.attr("name")));
            return redirect("ipv6-pool-list");
        },
        [&](py::object form) { return render(request, POOL_FORM, py::dict("form"_a = form, "organization"_a = org)); });
}

py::object pool_edit(py::object request, py::object pk) {
    py::object org = get_organization(request);
    py::object pool = get_object_or_404(IPv6DelegationPool, "pk"_a = pk, "organization"_a = org);
    py::object before = record.attr("snapshot")(pool);
    return pages::form_page(
        request, [&](py::object data) { return IPv6PoolForm(data, "instance"_a = pool, "organization"_a = org); },
        [&](py::object form) {
            py::object saved = pages::save_audited(request, org, form, kEdited, before);
            glue::messages::success(request, glue::pct("IPv6 pool \"%s\" updated.", saved.attr("name")));
            return redirect("ipv6-pool-list");
        },
        [&](py::object form) {
            return render(request, POOL_FORM, py::dict("form"_a = form, "organization"_a = org, "editing"_a = pool));
        });
}
}  // namespace

GLUE_MODULE(m) {
    // The module imports all of these when it loads; if one is missing it does not load.
    glue::load(login_required, get_object_or_404, redirect, render, get_organization, write_required, record,
               IPv6DelegationPool, IPv6PoolForm);

    glue::def_decorated(m, "pool_list", {login_required}, &pool_list, "request"_a);
    glue::def_decorated(m, "pool_create", {write_required}, &pool_create, "request"_a);
    glue::def_decorated(m, "pool_edit", {write_required}, &pool_edit, "request"_a, "pk"_a);
}
