# A CDN's cache in front of the test's nginx: everything it answers (files, manifests,
# signatures, and what is missing) is kept a few seconds, whatever its headers say, and
# served from there without asking the origin again.
vcl 4.1;

backend origin {
    .host = "127.0.0.1";
    .port = "@BACKEND_PORT@";
}

sub vcl_backend_response {
    set beresp.ttl = 2s;
    set beresp.grace = 0s;
    set beresp.keep = 0s;
    return (deliver);
}
