"""How pages write dates and times for people: "5 Mar 2026" and "5 Mar 2026 14:07" (24-hour
clock, in the server's time zone), the form that the system's own texts use as well ("05 Mar",
"14:03:27 on 05 Mar"). A template writes a date or a time as it is (`{{ value }}`) or with
`|date:"DATE_FORMAT"` / `|date:"DATETIME_FORMAT"`; Python code with
`django.utils.formats.date_format`. Machine formats (CSV, the API, JSON) keep ISO 8601.
"""
DATE_FORMAT = "j M Y"
DATETIME_FORMAT = "j M Y H:i"
TIME_FORMAT = "H:i"
SHORT_DATE_FORMAT = DATE_FORMAT
SHORT_DATETIME_FORMAT = DATETIME_FORMAT
