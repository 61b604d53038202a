"""How records look in API answers. Each call makes a new mapping, which callers may extend.
A subscriber's password is never part of its shape."""


def subscriber(record):
    return {
        "username": record.username,
        "full_name": record.full_name,
        "email": record.email,
        "phone": record.phone,
        "plan": record.plan.name if record.plan_id else None,
        "status": record.status,
        "billing_day": record.billing_day,
        "static_ipv4": record.static_ipv4 or None,
        "static_ipv6": record.static_ipv6 or None,
        "delegated_ipv6_prefix": record.delegated_ipv6_prefix or None,
        "ipv6_pool": record.ipv6_pool.name if record.ipv6_pool_id else None,
    }


def plan(record):
    return {
        "name": record.name,
        "vendor": record.vendor,
        "download_mbps": record.download_mbps,
        "upload_mbps": record.upload_mbps,
        "data_cap_gb": record.data_cap_gb,
        "time_cap_hours": record.time_cap_hours,
        "is_active": record.is_active,
    }
