"""Template tags of the shared form fields template (includes/form_fields.html).

`{% field_widget field %}` draws a bound field's widget tied to its help text and its errors:
aria-describedby names the help and the error list that the template writes after it, and a
field with errors is marked aria-invalid. The widget's `title` is left out: the template shows
that text once, as the visible help of a field that has no help text of its own.
"""
import copy

from django import template
from django.forms import CheckboxInput, CheckboxSelectMultiple, RadioSelect

register = template.Library()


def help_of(field):
    """The text shown under a field: its help text, else its widget's title."""
    return field.help_text or field.field.widget.attrs.get("title", "")


def _ids(field):
    ids = []
    if help_of(field):
        ids.append("%s_help" % field.auto_id)
    if field.errors:
        ids.append("%s_errors" % field.auto_id)
    return ids


@register.simple_tag
def field_widget(field):
    widget = copy.copy(field.field.widget)
    widget.attrs = {name: value for name, value in widget.attrs.items() if name != "title"}
    attrs = {}
    ids = _ids(field)
    if ids:
        attrs["aria-describedby"] = " ".join(ids)
    if field.errors:
        attrs["aria-invalid"] = "true"
    return field.as_widget(widget=widget, attrs=attrs)


@register.filter
def field_help(field):
    return help_of(field)


@register.filter
def field_kind(field):
    """ "choices" for a group of radio buttons or check boxes (drawn in a fieldset with a legend),
    "check" for a single check box, else "input"."""
    widget = field.field.widget
    if isinstance(widget, (RadioSelect, CheckboxSelectMultiple)):
        return "choices"
    if isinstance(widget, CheckboxInput):
        return "check"
    return "input"


@register.filter
def own_errors(form):
    """The errors of the form as a whole and of its hidden fields (which have no place of their
    own on the page), as texts."""
    found = [str(error) for error in form.non_field_errors()]
    for field in form.hidden_fields():
        found.extend("%s: %s" % (field.label, error) for error in field.errors)
    return found
