// The template flags of what the signed-in staff member may do: a context processor.
//
// The decisions are the host's (`get_membership`, `can_write`), called for every rendering with
// a request, anonymous ones included; this only gathers them with the admin setting.
#include <glue/glue.hpp>

#include <glue/module.hpp>

namespace {

using namespace pybind11::literals;

glue::Late get_membership{"apps.accounts.permissions:get_membership"};
glue::Late can_write{"apps.accounts.permissions:can_write"};
glue::Lazy settings{"django.conf:settings"};

py::dict permissions(py::object request) {
    py::object membership = get_membership(request);
    py::object user = request.attr("user");
    bool needs_org_setup = glue::truthy(user.attr("is_authenticated")) && glue::truthy(user.attr("is_superuser")) &&
                           membership.is_none();
    py::object write = can_write(request);
    py::object admin = settings.attr("ENABLE_DJANGO_ADMIN");
    return py::dict("can_write"_a = write, "current_membership"_a = membership,
                    "needs_org_setup"_a = needs_org_setup, "django_admin_enabled"_a = admin);
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "Template flags: write access, the current membership, whether an Organization must be set "
              "up, and whether the admin site is offered.";
    glue::load(get_membership, can_write);
    m.def("permissions", &permissions, "request"_a,
          "The context keys can_write, current_membership, needs_org_setup and django_admin_enabled.");
}
