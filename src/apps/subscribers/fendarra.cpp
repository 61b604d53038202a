// Staff pages for an Organization's IPv6 delegation pools: list, create and edit.
//
// A pool change is the pool record and its audit entry, committed together; pools have no
// RADIUS rows of their own, so nothing is re-synced and no router is touched.
#include <glue/glue.hpp>
#include <glue/module.hpp>

#include "audited_save.hpp"

namespace {
using subscribers_pages::changes;
using subscribers_pages::record;
using subscribers_pages::save_audited;

glue::Lazy login_required{"django.contrib.auth.decorators:login_required"};
glue::Lazy get_object_or_404{"django.shortcuts:get_object_or_404"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy render{"django.shortcuts:render"};
glue::Lazy Http404{"django.http:Http404"};
glue::Lazy get_organization{"apps.accounts.permissions:get_organization"};
glue::Lazy write_required{"apps.accounts.permissions:write_required"};
glue::Lazy IPv6DelegationPool{"apps.subscribers.models:IPv6DelegationPool"};
glue::Lazy IPv6PoolForm{"apps.subscribers.forms:IPv6PoolForm"};

const char* const POOL_FORM = "subscribers/ipv6_pool_form.html";
const char* const KIND = "IPv6 pool";

py::object pool_list(py::object request) {
    py::object org = get_organization(request);
    py::object pools = org.is_none() ? py::object(py::list())
                                     : glue::objects(IPv6DelegationPool).attr("filter")("organization"_a = org);
    return render(request, "subscribers/ipv6_pool_list.html", py::dict("organization"_a = org, "pools"_a = pools));
}

py::object pool_create(py::object request) {
    py::object org = get_organization(request);
    // Without a current Organization the form could not check overlaps and the pool would
    // belong to nobody.
    if (org.is_none()) glue::raise(Http404, "No organization.");
    py::object form;
    if (glue::is_post(request)) {
        form = IPv6PoolForm(request.attr("POST"), "organization"_a = org);
        if (glue::truthy(form.attr("is_valid")())) {
            py::object pool = save_audited(request, org, form, KIND, "ipv6pool.created", py::none(), false);
            glue::messages::success(request, glue::pct("IPv6 pool \"%s\" created.", pool.attr("name")));
            return redirect("ipv6-pool-list");
        }
    } else {
        form = IPv6PoolForm("organization"_a = org);
    }
    return render(request, POOL_FORM, py::dict("form"_a = form, "organization"_a = org));
}

py::object pool_edit(py::object request, py::object pk) {
    py::object org = get_organization(request);
    py::object pool = get_object_or_404(IPv6DelegationPool, "pk"_a = pk, "organization"_a = org);
    py::object before = record.attr("snapshot")(pool);
    py::object form;
    if (glue::is_post(request)) {
        form = IPv6PoolForm(request.attr("POST"), "instance"_a = pool, "organization"_a = org);
        if (glue::truthy(form.attr("is_valid")())) {
            py::object saved = save_audited(request, org, form, KIND, "ipv6pool.edited", before, false);
            glue::messages::success(request, glue::pct("IPv6 pool \"%s\" updated.", saved.attr("name")));
            return redirect("ipv6-pool-list");
        }
    } else {
        form = IPv6PoolForm("instance"_a = pool, "organization"_a = org);
    }
    return render(request, POOL_FORM, py::dict("form"_a = form, "organization"_a = org, "editing"_a = pool));
}
}  // namespace

GLUE_MODULE(m) {
    // The module imports all of these when it loads; if one is missing it does not load.
    for (const glue::Lazy* dep : {&login_required, &get_object_or_404, &redirect, &render, &Http404, &get_organization,
                                  &write_required, &record, &IPv6DelegationPool, &changes, &IPv6PoolForm})
        dep->handle();
    glue::resolve("django.contrib.messages");
    glue::resolve("django.db.transaction");

    glue::def_decorated(m, "pool_list", {login_required}, &pool_list, "request"_a);
    glue::def_decorated(m, "pool_create", {write_required}, &pool_create, "request"_a);
    glue::def_decorated(m, "pool_edit", {write_required}, &pool_edit, "request"_a, "pk"_a);
}
