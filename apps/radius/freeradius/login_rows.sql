-- The check rows of a login as FreeRADIUS's sql module reads them (the site's check query calls
-- this; see authorize.conf): the login's radcheck rows, except that a router of one
-- Organization refuses another Organization's subscribers and vouchers. Such a login gets only
-- Auth-Type := Reject and Tmp-String-2 := 'quorvane: router of another organization' (the
-- site's reject tag, which its Post-Auth-Type REJECT sends and records). A router shared by all
-- (no Organization) serves everyone; a name that is no subscriber's or voucher's gets its rows
-- as before. `router` is the address the request came from (a nas row's nasname), `login` the
-- user name.
--
-- PL/pgSQL keeps each statement's plan for the connection, so the check costs little more than
-- the stock query; the same joins written into the query itself took several times as long to
-- plan at every login.
--
-- Made on every migrate (apps/radius/apps.py) in one statement list, so in one transaction:
-- dropped first, since a new definition may change the arguments or the rows.

DROP FUNCTION IF EXISTS quorvane_check_rows(text, text);

CREATE FUNCTION quorvane_check_rows(router text, login text)
RETURNS TABLE (id integer, username text, attribute text, value text, op text)
LANGUAGE plpgsql STABLE AS $$
DECLARE
    router_org bigint;
    owner bigint;
BEGIN
    SELECT n.organization_id INTO router_org FROM nas n WHERE n.nasname = router LIMIT 1;
    IF router_org IS NOT NULL THEN
        SELECT s.organization_id INTO owner FROM subscribers_subscriber s WHERE s.username = login;
        IF NOT FOUND THEN
            SELECT v.organization_id INTO owner FROM subscribers_voucher v WHERE v.code = login;
        END IF;
        IF owner <> router_org THEN
            RETURN QUERY VALUES (0, login, 'Auth-Type'::text, 'Reject'::text, ':='::text),
                                (0, login, 'Tmp-String-2', 'quorvane: router of another organization', ':=');
            RETURN;
        END IF;
    END IF;
    RETURN QUERY SELECT c.id, c.username, c.attribute, c.value, c.op::text
                 FROM radcheck c WHERE c.username = login ORDER BY c.id;
END
$$;
