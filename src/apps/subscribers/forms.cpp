// The validated forms of subscribers, plans and their extra RADIUS attributes, voucher batches
// and IPv6 delegation pools.
//
// Each form is a ModelForm built through Django's metaclass, so fields, widgets and labels are
// derived exactly as for a `class` statement. The host's records are imported when the module
// loads; the prefix rules of the sibling module `ipv6` are imported only inside the two
// validation methods that use them.
//
// A new subscriber's user name must be one that FreeRADIUS matches and the API's addresses can
// carry (core::radius::username_problem): checked before the name is looked up.
//
// Values that end up in FreeRADIUS's reply rows (extra attribute values, plan profile names) must
// reach the router as typed: core::radius::value_problem refuses what FreeRADIUS's SQL module
// would expand (back-quotes, running SQL and programs), unquote, unescape, refuse or cut, and
// control characters, which break its parsing. An extra attribute's value must also suit the
// attribute's type, which the host lists next to its choices (ATTRIBUTE_TYPES); the host's row
// writer applies the same rule, so no path writes such a value.
#include <glue/glue.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "core/ipv6/prefix.hpp"
#include "core/radius/values.hpp"
#include "core/vouchers/vouchers.hpp"

#include <glue/module.hpp>

namespace {
using namespace pybind11::literals;

glue::Lazy forms{"django.forms"};
glue::Lazy ValidationError{"django.core.exceptions:ValidationError"};

// The host's records, imported at load (a missing one fails the import; see below).
glue::Late ATTRIBUTE_CHOICES{"apps.subscribers.models:ATTRIBUTE_CHOICES"};
glue::Late ATTRIBUTE_TYPES{"apps.subscribers.models:ATTRIBUTE_TYPES"};
glue::Late VENDOR_ATTRIBUTES{"apps.subscribers.models:VENDOR_ATTRIBUTES"};
glue::Late IPv6DelegationPool{"apps.subscribers.models:IPv6DelegationPool"};
glue::Late PLAN_ATTRIBUTE_CHOICES{"apps.subscribers.models:PLAN_ATTRIBUTE_CHOICES"};
glue::Late Plan{"apps.subscribers.models:Plan"};
glue::Late PlanAttribute{"apps.subscribers.models:PlanAttribute"};
glue::Late Subscriber{"apps.subscribers.models:Subscriber"};
glue::Late SubscriberAttribute{"apps.subscribers.models:SubscriberAttribute"};
glue::Late UsernameOwner{"apps.subscribers.models:UsernameOwner"};
glue::Late VoucherBatch{"apps.subscribers.models:VoucherBatch"};
// The sibling module of prefix rules, imported only inside the two validation methods that use it.
glue::Late ipv6{"apps.subscribers.ipv6"};

glue::Lazy SubscriberForm;
glue::Lazy SubscriberAttributeForm;
glue::Lazy PlanForm;
glue::Lazy PlanAttributeForm;
glue::Lazy VoucherBatchForm;
glue::Lazy IPv6PoolForm;

constexpr const char* kValueTitle =
    "The value to send for this attribute -- see the dropdown option's description above for the expected format.";

// ---------------------------------------------------------------------------------------------
// Helpers

py::object widget(const char* kind, py::dict attrs = py::dict()) {
    if (attrs.empty()) return forms.attr(kind)();
    return forms.attr(kind)("attrs"_a = attrs);
}
py::dict titled(const char* title) { return py::dict("title"_a = title); }

py::object cleaned(py::handle self) { return self.attr("cleaned_data"); }
py::object get(py::handle cd, const char* field) { return cd.attr("get")(field); }

// None or the empty text ("blank"); a value no longer in the cleaned data counts as blank too.
bool blank(py::handle v) {
    if (v.is_none()) return true;
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0;
}

// The instance's key, or None for a new record.
py::object instance_pk(py::handle self) { return self.attr("instance").attr("pk"); }

namespace cr = core::radius;

// Refuses a text that FreeRADIUS would not send as typed for an attribute of `kind` holding
// `max_bytes` (control characters are those of Unicode category Cc: U+0000-U+001F, U+007F and
// U+0080-U+009F).
void check_radius_text(py::handle value, cr::ValueKind kind, std::size_t max_bytes) {
    if (!PyUnicode_Check(value.ptr())) return;
    cr::ValueProblem problem = cr::value_problem(kind, glue::utf8(value), max_bytes);
    if (problem != cr::ValueProblem::none)
        glue::raise(ValidationError, cr::message(problem, max_bytes), "code"_a = std::string(cr::code(problem)));
}

// clean_<field> for a plan's profile name, which the host sends as text in a router's vendor
// attribute: checked, returned unchanged.
py::object clean_profile_name(py::handle self, const char* field) {
    py::object v = get(cleaned(self), field);
    check_radius_text(v, cr::ValueKind::text, cr::kMaxVendorValue);
    return v;
}

// clean_password of SubscriberForm: the password is written as the subscriber's
// Cleartext-Password check row, a text value; checked, returned unchanged.
py::object subscriber_clean_password(py::object self) {
    py::object v = get(cleaned(self), "password");
    check_radius_text(v, cr::ValueKind::text, cr::kMaxValue);
    return v;
}

// clean_value of the extra-attribute forms: the value checked against the chosen attribute's
// type (text when the attribute is not listed, or was refused itself), returned unchanged.
py::object clean_attribute_value(py::object self) {
    py::object cd = cleaned(self);
    py::object value = get(cd, "value");
    py::object attribute = get(cd, "attribute");
    py::object type = attribute.is_none() ? py::object(py::str("text"))
                                          : ATTRIBUTE_TYPES.attr("get")(attribute, "text");
    std::optional<cr::ValueKind> kind = PyUnicode_Check(type.ptr()) ? cr::value_kind(glue::utf8(type)) : std::nullopt;
    bool vendor = !attribute.is_none() && glue::truthy(VENDOR_ATTRIBUTES.attr("__contains__")(attribute));
    check_radius_text(value, kind.value_or(cr::ValueKind::text), vendor ? cr::kMaxVendorValue : cr::kMaxValue);
    return value;
}

// ---------------------------------------------------------------------------------------------
// SubscriberForm

py::object subscriber_init(py::object self, py::args args, py::kwargs kwargs) {
    if (!kwargs.contains("organization"))
        throw py::type_error("SubscriberForm.__init__() missing 1 required keyword-only argument: 'organization'");
    py::object org = kwargs.attr("pop")("organization");
    glue::super(SubscriberForm, self).attr("__init__")(*args, **kwargs);
    py::object fields = self.attr("fields");

    fields["plan"].attr("queryset") =
        glue::objects(Plan).attr("filter")("organization"_a = org).attr("order_by")("name");
    py::object pool = fields["ipv6_pool"];
    pool.attr("queryset") = glue::objects(IPv6DelegationPool)
                                .attr("filter")("organization"_a = org, "is_active"_a = true)
                                .attr("order_by")("name");
    pool.attr("empty_label") = "\u2014 None (manual or router-assigned) \u2014";
    // Only the form's own Organization is a valid choice for the hidden field, so a posted
    // foreign key is refused by the field instead of steering the record's validation.
    py::object org_field = fields["organization"];
    py::object org_pk = org.is_none() ? py::none() : py::object(org.attr("pk"));
    org_field.attr("queryset") = org_field.attr("queryset").attr("filter")("pk"_a = org_pk);

    self.attr("_organization") = org;
    if (!instance_pk(self).is_none()) {
        py::object username = fields["username"];
        username.attr("disabled") = true;
        username.attr("help_text") =
            "The subscriber's login: it cannot be changed. For another username, add a new subscriber.";
    }
    return py::none();
}

py::object subscriber_clean_username(py::object self) {
    py::object username = get(cleaned(self), "username");
    if (!glue::truthy(username)) return username;
    // A new name must be one that FreeRADIUS matches and the API can carry in its addresses
    // (core::radius::username_problem says why). A stored subscriber keeps the name it has.
    if (instance_pk(self).is_none() && PyUnicode_Check(username.ptr())) {
        cr::UsernameProblem problem = cr::username_problem(glue::utf8(username));
        if (problem != cr::UsernameProblem::none)
            glue::raise(ValidationError, std::string(cr::username_message(problem)),
                        "code"_a = std::string(cr::username_code(problem)));
    }
    bool taken = glue::truthy(glue::objects(UsernameOwner)
                                  .attr("filter")("username"_a = username)
                                  .attr("exclude")("organization"_a = self.attr("_organization"))
                                  .attr("exists")());
    if (taken) glue::raise(ValidationError, "Subscriber with this Username already exists.");
    return username;
}

struct PrefixField {
    const char* name;
    const char* label;      // in the overlap message
    const char* duplicate;  // the exact-duplicate message, %s = canonical text
};
constexpr PrefixField kDelegated{
    "delegated_ipv6_prefix", "/56",
    "That /56 (%s) is already delegated to another subscriber. Leave it blank to auto-allocate from a pool, or "
    "choose a different prefix."};
constexpr PrefixField kWan{
    "static_ipv6", "WAN prefix",
    "That WAN prefix (%s) is already assigned to another subscriber. Enter a different prefix, or leave it blank."};

constexpr const char* kNotAPrefix = "Enter an IPv6 prefix with its length, such as 2001:db8:ab00::/56.";

// What one prefix field of SubscriberForm.clean works with: the canonical text of the entered
// value (empty when blank or refused) and, read once, the other subscribers' stored values.
struct PrefixCheck {
    explicit PrefixCheck(const PrefixField& f) : field(f) {}
    const PrefixField& field;
    py::object canonical = py::str("");
    py::object stored;  // list, fetched on first use
};

py::object other_subscribers(py::handle self) {
    py::object others = glue::objects(Subscriber).attr("filter")("organization"_a = self.attr("_organization"));
    py::object pk = instance_pk(self);
    if (!pk.is_none()) others = others.attr("exclude")("pk"_a = pk);
    return others;
}

py::object stored_values(py::handle self, PrefixCheck& c) {
    if (!c.stored) {
        py::dict empty;
        empty[c.field.name] = "";
        c.stored = py::list(other_subscribers(self).attr("exclude")(**empty).attr("values_list")(c.field.name,
                                                                                                 "flat"_a = true));
    }
    return c.stored;
}

// Exact duplicate: another subscriber stores the same network, in whatever written form.
void duplicate_step(py::handle self, py::handle ip, PrefixCheck& c) {
    py::object cd = cleaned(self);
    py::object value = get(cd, c.field.name);
    if (blank(value)) return;
    auto canonical = glue::unless_value_error([&] { return ip.attr("normalise_cidr")(value); });
    if (!canonical) {
        // The field accepted it, but it is no prefix: it must not be saved unnoticed.
        self.attr("add_error")(c.field.name, kNotAPrefix);
        return;
    }
    c.canonical = *canonical;
    if (!glue::truthy(c.canonical)) return;
    // The stored values that overlap this prefix; an overlapping one is the same network exactly
    // when first_overlap (which skips equal networks) passes it over.
    py::object near = ip.attr("prefixes_within")(c.canonical, stored_values(self, c));
    for (py::handle item : near) {
        if (ip.attr("first_overlap")(c.canonical, py::make_tuple(item)).is_none()) {
            self.attr("add_error")(c.field.name, glue::pct(c.field.duplicate, c.canonical));
            return;
        }
    }
}

void overlap_step(py::handle self, py::handle ip, PrefixCheck& c) {
    py::object cd = cleaned(self);
    if (!glue::truthy(cd.attr("__contains__")(c.field.name))) return;
    py::object value = cd[py::str(c.field.name)];
    if (blank(value)) return;
    auto read = glue::unless_value_error([&] { return ip.attr("normalise_cidr")(value); });
    if (!read || !glue::truthy(*read)) return;
    py::object canonical = *read;
    py::object found = ip.attr("first_overlap")(canonical, stored_values(self, c));
    if (found.is_none()) return;
    py::str message = py::str("That ") + py::str(c.field.label) + py::str(" (") + py::str(canonical) +
                      py::str(") overlaps ") + py::str(found) +
                      py::str(", already assigned to another subscriber. Choose a prefix that does not overlap.");
    self.attr("add_error")(c.field.name, message);
}

py::object subscriber_clean(py::object self) {
    py::object cd = glue::super(SubscriberForm, self).attr("clean")();
    py::object ip = ipv6.get();

    // A chosen pool with no typed prefix must still have a free prefix (nothing is reserved).
    py::object pool = get(cd, "ipv6_pool");
    if (!pool.is_none() && blank(get(cd, "delegated_ipv6_prefix"))) {
        if (!glue::unless_value_error([&] { return pool.attr("allocate")("exclude_subscriber_pk"_a = instance_pk(self)); }))
            self.attr("add_error")(
                "ipv6_pool", glue::pct("This IPv6 delegation pool is full - no free /%d prefixes left.",
                                       pool.attr("delegation_length")));
    }

    PrefixCheck delegated{kDelegated};
    PrefixCheck wan{kWan};
    duplicate_step(self, ip, delegated);
    duplicate_step(self, ip, wan);
    overlap_step(self, ip, delegated);
    overlap_step(self, ip, wan);
    return cd;
}

// ---------------------------------------------------------------------------------------------
// PlanForm

py::object plan_clean(py::object self) {
    py::object cd = glue::super(PlanForm, self).attr("clean")();
    bool allowance = glue::truthy(get(cd, "data_cap_gb")) || glue::truthy(get(cd, "time_cap_hours"));
    if (allowance && glue::eq(get(cd, "cap_action"), py::str("slow"))) {
        if (glue::ne(get(cd, "vendor"), py::str("mikrotik")))
            self.attr("add_error")("cap_action", "Slowing down is only available on MikroTik plans for now; choose Cut off.");
        for (const char* field : {"cap_slow_download_mbps", "cap_slow_upload_mbps"}) {
            if (!glue::truthy(get(cd, field))) self.attr("add_error")(field, "Enter the speed to slow down to, in Mbps.");
        }
    }
    return cd;
}

// ---------------------------------------------------------------------------------------------
// VoucherBatchForm

py::object voucher_batch_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object org = kwargs.attr("pop")("organization", py::none());
    glue::super(VoucherBatchForm, self).attr("__init__")(*args, **kwargs);
    if (!org.is_none())
        self.attr("fields")["plan"].attr("queryset") = glue::objects(Plan).attr("filter")("organization"_a = org);
    return py::none();
}

py::object voucher_batch_clean_code_prefix(py::object self) {
    py::object v = get(cleaned(self), "code_prefix");
    py::str prefix = glue::truthy(v) ? py::str(v.attr("strip")()) : py::str("");
    switch (core::vouchers::prefix_problem(glue::utf8(prefix))) {
        case core::vouchers::PrefixProblem::bad_character:
            glue::raise(ValidationError,
                        "The code prefix can use only letters, numbers, hyphen or underscore - no spaces or other "
                        "characters - because it becomes part of each login name.");
        case core::vouchers::PrefixProblem::bad_first_character:
            glue::raise(ValidationError,
                        "The code prefix must begin with a letter or a number, so that no code reads as a formula "
                        "in a spreadsheet.");
        case core::vouchers::PrefixProblem::none:
            break;
    }
    return prefix;
}

// ---------------------------------------------------------------------------------------------
// IPv6PoolForm

py::object pool_init(py::object self, py::args args, py::kwargs kwargs) {
    py::object org = kwargs.attr("pop")("organization", py::none());
    glue::super(IPv6PoolForm, self).attr("__init__")(*args, **kwargs);
    self.attr("_organization") = org;
    return py::none();
}

// "delegation length must be ..." -> "Delegation length must be ... ."
py::str sentence(py::handle text) {
    py::str s = py::str(text);
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return s;
    py::object first = s[py::slice(0, 1, 1)];
    py::object rest = s[py::slice(1, PyUnicode_GET_LENGTH(s.ptr()), 1)];
    return py::str(first.attr("upper")() + rest + py::str("."));
}

// Whether a pool of this base prefix length can delegate prefixes of the cleaned length (an int,
// however large).
bool length_fits(int base_length, py::handle length) {
    std::optional<long long> n = glue::int64_of(length);
    return n && core::ipv6::delegation_fits(base_length, *n);
}

py::object pool_clean(py::object self) {
    py::object cd = glue::super(IPv6PoolForm, self).attr("clean")();
    py::object ip = ipv6.get();

    // A pool must be able to hand out prefixes: a readable strict base of a global network (a
    // zone index names a link of one machine; the platform's reader accepts it), and a
    // delegation length longer than the base's and at most 128.
    py::object base = get(cd, "base_prefix");
    if (!blank(base)) {
        auto read = glue::unless_value_error([&] { return ip.attr("normalise_cidr")(base); });
        bool readable = read && glue::truthy(*read) && glue::utf8(base).find('%') == std::string::npos;
        py::object length = get(cd, "delegation_length");
        if (!readable) {
            self.attr("add_error")("base_prefix",
                                   "Enter the block as an IPv6 prefix with its length, e.g. 2001:db8:ab00::/40.");
        } else if (!length.is_none()) {
            int base_length = ip.attr("prefix_length")(*read).cast<int>();
            if (!length_fits(base_length, length))
                self.attr("add_error")("delegation_length", sentence(py::str(core::ipv6::length_refusal(base_length))));
        }
    }

    base = get(cd, "base_prefix");
    py::object org = self.attr("_organization");
    if (blank(base) || org.is_none()) return cd;
    py::object others = glue::objects(IPv6DelegationPool).attr("filter")("organization"_a = org);
    py::object pk = instance_pk(self);
    if (!pk.is_none()) others = others.attr("exclude")("pk"_a = pk);
    py::object found = ip.attr("overlaps_any")(base, py::list(others.attr("values_list")("base_prefix", "flat"_a = true)));
    if (glue::truthy(found))
        self.attr("add_error")(
            "base_prefix",
            glue::pct("This pool's range overlaps another pool (%s) in this organization. Pools must not overlap.", found));
    return cd;
}

}  // namespace

GLUE_MODULE(m) {
    // Like `from django import forms` and `from .models import ...`: bound now, so a missing
    // record stops the module from loading.
    glue::load(forms, ATTRIBUTE_CHOICES, ATTRIBUTE_TYPES, VENDOR_ATTRIBUTES, IPv6DelegationPool, PLAN_ATTRIBUTE_CHOICES,
               Plan, PlanAttribute, Subscriber, SubscriberAttribute, UsernameOwner, VoucherBatch);
    py::object ModelForm = forms.attr("ModelForm");
    py::object CharField = forms.attr("CharField");
    py::object ChoiceField = forms.attr("ChoiceField");

    // --- PlanForm
    py::list plan_fields = glue::list_of({"organization", "name", "vendor", "download_mbps", "upload_mbps", "primary_profile_name",
                          "secondary_profile_name", "shaping_rate_kbps", "simultaneous_use", "session_timeout_minutes",
                          "idle_timeout_minutes", "data_cap_gb", "time_cap_hours", "cap_counts", "cap_action",
                          "cap_slow_download_mbps", "cap_slow_upload_mbps", "is_active"});
    py::dict plan_labels(
        "download_mbps"_a = "Download speed (Mbps)", "upload_mbps"_a = "Upload speed (Mbps)",
        "data_cap_gb"_a = "Data allowance (GB)", "time_cap_hours"_a = "Time allowance (hours)",
        "cap_counts"_a = "What counts towards the data allowance", "cap_action"_a = "When an allowance is used up",
        "cap_slow_download_mbps"_a = "Slowed download speed (Mbps)",
        "cap_slow_upload_mbps"_a = "Slowed upload speed (Mbps)");
    py::dict plan_widgets(
        "organization"_a = widget("HiddenInput"),
        "name"_a = widget("TextInput", titled("A short name for this plan, e.g. 'Home 50/10'. Shown to staff.")),
        "vendor"_a = widget("Select", py::dict("id"_a = "id_vendor",
                                               "title"_a = "Which router platform this plan's settings are formatted "
                                                           "for. Must match the type of router your subscribers "
                                                           "actually connect through.")),
        "download_mbps"_a = widget("NumberInput", titled("Maximum download speed in Mbps. Leave blank for unlimited.")),
        "upload_mbps"_a = widget("NumberInput", titled("Maximum upload speed in Mbps. Leave blank for unlimited.")),
        "primary_profile_name"_a =
            widget("TextInput", titled("Must exactly match a policy/profile/group already configured on your router.")),
        "secondary_profile_name"_a =
            widget("TextInput", titled("Cisco only: the outbound QoS policy-map name (separate from the inbound one).")),
        "shaping_rate_kbps"_a = widget(
            "NumberInput", titled("Juniper only: an optional shaping rate in Kbps, passed into your traffic-control profile.")),
        "simultaneous_use"_a =
            widget("NumberInput", titled("How many devices may be logged in on this plan at the same time.")),
        "data_cap_gb"_a = widget(
            "NumberInput",
            titled("How much data a subscriber may use per billing period, in GB. Leave blank for no cap.")),
        "time_cap_hours"_a = widget(
            "NumberInput",
            py::dict("step"_a = "0.1",
                     "title"_a = "How many hours a subscriber may be connected per billing period. Leave blank for no limit.")),
        "cap_counts"_a = widget("Select", titled("Whether uploads count towards the allowance as well as downloads.")),
        "cap_action"_a = widget("Select", py::dict("id"_a = "id_cap_action",
                                                   "title"_a = "Slow down keeps them online at a lower speed; cut off "
                                                               "ends their access until the allowance resets.")),
        "cap_slow_download_mbps"_a =
            widget("NumberInput", titled("Download speed after the allowance is used up, in Mbps.")),
        "cap_slow_upload_mbps"_a =
            widget("NumberInput", titled("Upload speed after the allowance is used up, in Mbps.")));
    glue::make_class(m, "PlanForm", {ModelForm})
        .inner("Meta", py::dict("model"_a = Plan.get(), "fields"_a = plan_fields, "labels"_a = plan_labels,
                                "widgets"_a = plan_widgets))
        .def("clean", &plan_clean)
        .def("clean_primary_profile_name",
             [](py::object self) { return clean_profile_name(self, "primary_profile_name"); })
        .def("clean_secondary_profile_name",
             [](py::object self) { return clean_profile_name(self, "secondary_profile_name"); })
        .finish(&PlanForm);

    // --- The two extra-attribute forms
    auto attribute_form = [&](const char* name, py::handle model, py::handle choices, glue::Lazy& ref) {
        glue::make_class(m, name, {ModelForm})
            .attr("attribute", ChoiceField("choices"_a = choices))
            .inner("Meta", py::dict("model"_a = model, "fields"_a = py::list(py::make_tuple("attribute", "value")),
                                    "widgets"_a = py::dict("value"_a = widget("TextInput", titled(kValueTitle)))))
            .def("clean_value", &clean_attribute_value)
            .finish(&ref);
    };
    attribute_form("PlanAttributeForm", PlanAttribute.get(), PLAN_ATTRIBUTE_CHOICES.get(), PlanAttributeForm);
    attribute_form("SubscriberAttributeForm", SubscriberAttribute.get(), ATTRIBUTE_CHOICES.get(), SubscriberAttributeForm);

    // --- IPv6PoolForm
    glue::make_class(m, "IPv6PoolForm", {ModelForm})
        .inner("Meta",
               py::dict(
                   "model"_a = IPv6DelegationPool.get(),
                   "fields"_a = py::list(py::make_tuple("name", "base_prefix", "delegation_length", "is_active")),
                   "widgets"_a = py::dict(
                       "name"_a = widget(
                           "TextInput",
                           py::dict("title"_a = "A label for this pool, for your own reference, e.g. 'Customer delegations'.",
                                    "placeholder"_a = "e.g. Customer delegations")),
                       "base_prefix"_a = widget(
                           "TextInput",
                           py::dict("title"_a = "The IPv6 block you own, in CIDR form. Delegated prefixes are carved from this.",
                                    "placeholder"_a = "e.g. 2001:db8:ab00::/40")),
                       "delegation_length"_a = widget(
                           "NumberInput",
                           py::dict("title"_a = "Size of each delegated prefix as a prefix length. 56 = a /56 per customer.",
                                    "min"_a = 1, "max"_a = 128))),
                   "labels"_a = py::dict("base_prefix"_a = "Pool prefix (the block you own)",
                                         "delegation_length"_a = "Delegate each customer a /",
                                         "is_active"_a = "Active (hand out new prefixes)")))
        .def("__init__", &pool_init)
        .def("clean", &pool_clean)
        .finish(&IPv6PoolForm);
    // The integer form field writes its own minimum (0, from the positive record field) over the
    // widget's; the browser's input is meant to offer 1 to 128.
    IPv6PoolForm.attr("base_fields")["delegation_length"].attr("widget").attr("attrs").attr("update")(
        py::dict("min"_a = 1, "max"_a = 128));

    // --- VoucherBatchForm
    py::list voucher_fields = glue::list_of({"name", "plan", "quantity", "code_prefix", "validity_kind", "duration_hours", "starts_at",
                          "ends_at", "data_cap_mb", "simultaneous_use", "price_display", "notes"});
    py::dict voucher_widgets(
        "name"_a = widget("TextInput", titled("A label for this run of vouchers, e.g. 'Reception - July'.")),
        "plan"_a = widget("Select", titled("The speed plan every voucher in this batch uses.")),
        "quantity"_a = widget("NumberInput", titled("How many voucher codes to generate.")),
        "code_prefix"_a = widget("TextInput", titled("Optional text at the start of every code, e.g. 'CAFE-'.")),
        "validity_kind"_a = widget("Select", titled("Count validity from first login, or over a fixed calendar window.")),
        "duration_hours"_a =
            widget("NumberInput", titled("From first use: how long a voucher lasts after first login, in hours.")),
        "data_cap_mb"_a =
            widget("NumberInput", titled("Total data for the whole voucher, in MB. Leave blank for unlimited.")),
        "simultaneous_use"_a = widget("NumberInput", titled("How many devices may use one voucher at the same time.")),
        "price_display"_a = widget("TextInput", titled("A label only, e.g. '\u00a35'. No money is processed.")));
    glue::make_class(m, "VoucherBatchForm", {ModelForm})
        .inner("Meta", py::dict("model"_a = VoucherBatch.get(), "fields"_a = voucher_fields, "widgets"_a = voucher_widgets))
        .def("__init__", &voucher_batch_init)
        .def("clean_code_prefix", &voucher_batch_clean_code_prefix)
        .finish(&VoucherBatchForm);

    // --- SubscriberForm
    py::list subscriber_fields = glue::list_of({"organization", "plan", "full_name", "email", "phone", "username", "static_ipv4", "static_ipv6",
                          "delegated_ipv6_prefix", "ipv6_pool", "status", "billing_day"});
    py::dict subscriber_widgets(
        "organization"_a = widget("HiddenInput"),
        "plan"_a = widget("Select", titled("Which speed/service tier this subscriber is on. Determines their "
                                           "download/upload speed limits automatically.")),
        "full_name"_a = widget("TextInput", titled("The customer's name, for your own reference. Not used for login.")),
        "username"_a = widget("TextInput", titled("The login name this subscriber's router or device will authenticate "
                                                  "with. Must be unique across the whole system.")),
        "static_ipv4"_a = widget(
            "TextInput", py::dict("title"_a = "Optional fixed IPv4 address for this subscriber, e.g. 203.0.113.10. Sent "
                                              "as Framed-IP-Address. Leave blank to use the router's pool.",
                                  "placeholder"_a = "e.g. 203.0.113.10")),
        "static_ipv6"_a = widget(
            "TextInput", py::dict("title"_a = "Optional IPv6 WAN prefix for this subscriber's link, in CIDR form, e.g. "
                                              "2001:db8:1:2::/64. Sent as Framed-IPv6-Prefix.",
                                  "placeholder"_a = "e.g. 2001:db8:1:2::/64")),
        "delegated_ipv6_prefix"_a = widget(
            "TextInput", py::dict("title"_a = "Optional IPv6 prefix delegated to this customer to subnet behind their "
                                              "router, e.g. 2001:db8:ab00::/56. Sent as Delegated-IPv6-Prefix.",
                                  "placeholder"_a = "e.g. 2001:db8:ab00::/56")),
        "status"_a = widget("Select", titled("Suspended subscribers are instantly blocked from logging in, without "
                                             "deleting their account or losing their settings.")),
        "billing_day"_a = widget("Select", titled("The day of the month this subscriber's data allowance resets. Leave "
                                                  "at 1 to reset on the calendar month.")));
    py::dict subscriber_labels("static_ipv4"_a = "Static IP address", "static_ipv6"_a = "IPv6 WAN prefix",
                               "delegated_ipv6_prefix"_a = "Delegated IPv6 prefix (/56)");
    // The password is taken as typed (not stripped), at most 128 characters (a PAP password is
    // at most 128 bytes), and must pass the RADIUS value rules: it goes into the subscriber's
    // Cleartext-Password row, whose writer refuses what those rules refuse.
    py::object password = CharField(
        "required"_a = false, "strip"_a = false, "max_length"_a = 128,
        "widget"_a = widget("PasswordInput", titled("The password this subscriber's router/device will use to log in. "
                                                    "Stored securely and never shown again after creation.")),
        "help_text"_a = "Leave blank when editing an existing subscriber to keep their current password unchanged.");
    glue::make_class(m, "SubscriberForm", {ModelForm})
        .attr("password", password)
        .inner("Meta", py::dict("model"_a = Subscriber.get(), "fields"_a = subscriber_fields,
                                "widgets"_a = subscriber_widgets, "labels"_a = subscriber_labels))
        .def("__init__", &subscriber_init)
        .def("clean_username", &subscriber_clean_username)
        .def("clean_password", &subscriber_clean_password)
        .def("clean", &subscriber_clean)
        .finish(&SubscriberForm);
}
