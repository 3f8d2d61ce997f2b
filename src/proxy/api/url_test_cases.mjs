// Regenerates the table of url_test.cpp from the WHATWG URL parser built into Node:
//   node src/proxy/api/url_test_cases.mjs
// prints one row per base URL: the base and new URL("v2/open", base).href, or nullptr
// where the base does not parse. Paste the rows into the table.
const bases = [
  "http://127.0.0.1:8080/api/",
  "http://127.0.0.1:8080/api",
  "http://127.0.0.1:8080",
  "https://control.example/api/?q=1#frag",
  "HTTP://LOCALHOST:80/API/",
  "https://Control.Example:443/x/",
  "https://h:0443/",
  "http://h:8443/",
  "http://h:/a/",
  "http://host:9000/my api/",
  "http://host:9000\\api\\",
  "http://host/a/b/../c/./d/",
  "http://host/a/%2e%2E/b/.%2e/c/",
  "http://host/ünï/😀/",
  "http://host/\"<>`{}|^'[]/",
  "http://host/%41%zz/",
  "http://host/a?b/c/",
  "http://host/a#b/c/",
  "  http://host/api/\t\n ",
  "http://ho\nst/api/",
  "http:host/api/",
  "http:/\\/host//api//",
  "http://user:pa:ss@host/api/",
  "http://us er@h@host/api/",
  "http://:pass@host/",
  "http://@host/",
  "http://[::1]:8080/api/",
  "http://[0:0:0:0:0:0:0:1]/",
  "http://[2001:DB8:0:0:1:0:0:1]/",
  "http://[::ffff:192.0.2.1]/",
  "http://[1:0:0:2:0:0:0:3]/",
  "http://0x7f.1/",
  "http://2130706433/",
  "http://127.0.0.1./",
  "http://017.0.0.1/",
  "http://1.2.3.4.5/",
  "http://256.0.0.1/",
  "http://1.2.3.09/",
  "http://foo.09/",
  "http://foo.0x/",
  "http://ex%41mple.com/",
  "http://exa mple.com/",
  "http://host%2f/",
  "http://xn--mnchen-3ya.de/",
  "http:///",
  "http://:80/",
  "http://host:65536/",
  "http://host:12a/",
  "http://[::1/",
  "http://[::g]/",
  "http://host/api/..",
  "http://host/.",
  "http://host",
  "not a url",
  "/relative/",
];
const rows = [];
for (const base of bases) {
  let expected = null;
  try { expected = new URL("v2/open", base).href; } catch (e) { expected = null; }
  rows.push(`      {${JSON.stringify(base)}, ${expected === null ? "nullptr" : JSON.stringify(expected)}},`);
}
console.log(rows.join("\n"));
