// Every record rule broken once: the configuration text and the whole message it gives.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/quote.hpp"
#include "config/config_test_util.hpp"

namespace korvane::config {
namespace {

using testing::TempFile;

// Feeds a table of faulty configuration texts through load_config and compares each error with the
// complete text it must give. A row pairs one input with the end of its message; the test at the
// bottom puts the input in a temporary file, loads it, and adds the prefix that names that file.
// Rows share nothing, so a new rule needs just a new row, and the order of rows carries no
// meaning. Key path, wording and position are all compared, so a change to one of them in the
// reader shows up here.
struct Case {
    // The input is JSON5, so bare keys, single quotes and NaN are allowed. The expected columns do
    // not count characters in this text. They fit the same value written as compact JSON, with
    // quoted keys in byte order and no spaces: {outbounds:{}} is 14 characters long, yet its
    // missing router is reported at column 16, the length of {"outbounds":{}}. For the same reason
    // inbounds:null after BASE fails at column 16, although it is written last: inbounds sorts
    // before outbounds. NaN counts as null there, and 1e5 as 100000.0.
    const char* text;
    // Where the position falls depends on the fault. A value of the wrong type or range is
    // reported at its last character, a missing field or a short array at the closing bracket, and
    // a surplus array element at its first character. A duplicate is reported at the closing quote
    // of the second key: in {"cache":{"c":{"memory_size":1,"menmory_size":2}}} that is column 45.
    // A path of "." means the top-level value itself. To add a row, write out the compact form
    // first and count in that.
    const char* expected;  // key path, reader message and position
};

// "outbounds" and "router" are required; most cases start with them.
#define BASE "outbounds:{},router:{},"
// What follows an error about the top-level value that is not an object.
#define K_ROOT_HINT \
    "; a configuration is an object with the keys inbounds, outbounds, router, dns, cache, observe, log and api " \
    "(outbounds and router required), or an array of those 8 values in that order"

// In an "invalid length" message the number is the first position that has neither a value nor a
// default, not the count of values given. "[{},{},{}]" holds three values; positions 3 and 4 (dns,
// cache) have defaults and position 5 (observe) has none, so the message says 5. Null is not the
// same as absent: min_mtu:null fails, while leaving min_mtu out is fine. Integers must be written
// as integers, so ttl:80.0 fails although its fraction is zero. Rows that break outbounds or
// router spell both out, since BASE would write them a second time.
const Case kCases[] = {
    // Root record.
    {"null", ".: invalid type: null, expected struct Config" K_ROOT_HINT " at line 1 column 4"},
    {"8080", ".: invalid type: integer `8080`, expected struct Config" K_ROOT_HINT " at line 1 column 4"},
    {"{}", ".: missing field `outbounds` at line 1 column 2"},
    {"{outbounds:{}}", ".: missing field `router` at line 1 column 16"},
    {"{Outbounds:{},router:{}}", ".: missing field `outbounds` at line 1 column 28"},
    {"[]", ".: invalid length 1, expected struct Config with 8 elements" K_ROOT_HINT " at line 1 column 2"},
    {"[{},{},{}]", ".: invalid length 5, expected struct Config with 8 elements" K_ROOT_HINT " at line 1 column 10"},
    {"[{},{},{},{},{},null,'info']", ".: invalid length 7, expected struct Config with 8 elements" K_ROOT_HINT " at line 1 column 28"},
    {"[{},[{},null],{},{},{},null,'info',null,1]", ".: trailing characters" K_ROOT_HINT " at line 1 column 41"},
    {"[{},[{}],{}]", "[1]: invalid length 1, expected struct Outbounds with 2 elements at line 1 column 8"},
    {"{" BASE "inbounds:null}", "inbounds: invalid type: null, expected a map at line 1 column 16"},
    {"{" BASE "dns:null}", "dns: invalid type: null, expected struct DnsConfig at line 1 column 11"},
    // Of two faulty keys the first in byte order is reported.
    {"{outbounds:{servers:{x:{type:'d',port:'80',address:1}}},router:{mode:1}}",
     "outbounds.servers.x.address: invalid type: integer `1`, expected a string at line 1 column 41"},
    // Cache, observation, API.
    {"{" BASE "cache:{c:{memory_size:1,menmory_size:2}}}", "cache.c: duplicate field `memory_size` at line 1 column 45"},
    {"{" BASE "cache:{c:{menmory_size:-1}}}", "cache.c.menmory_size: invalid value: integer `-1`, expected u64 at line 1 column 32"},
    {"{" BASE "cache:{c:[5]}}", "cache.c: invalid length 1, expected struct CacheConfig with 2 elements at line 1 column 17"},
    {"{" BASE "cache:{c:{memory_size:NaN}}}", "cache.c.memory_size: invalid type: null, expected u64 at line 1 column 33"},
    {"{" BASE "observe:{log_interval:5}}", "observe: missing field `enabled` at line 1 column 29"},
    {"{" BASE "observe:[]}", "observe: invalid length 0, expected struct ObserveConfig with 2 elements at line 1 column 13"},
    {"{" BASE "api:{address:'x',password:''}}", "api: missing field `port` at line 1 column 36"},
    {"{" BASE "api:{address:'x',port:65536,password:''}}", "api.port: invalid value: integer `65536`, expected u16 at line 1 column 48"},
    {"{" BASE "api:['x',1]}", "api: invalid length 2, expected struct ApiConfig with 4 elements at line 1 column 14"},
    {"{" BASE "api:['x',1,'p','q',5]}", "api: trailing characters at line 1 column 23"},
    // Inbounds.
    {"{" BASE "inbounds:{i:{}}}", "inbounds.i: missing field `type` at line 1 column 19"},
    {"{" BASE "inbounds:{i:'mix'}}", "inbounds.i: invalid type: string \"mix\", expected struct InboundConfig at line 1 column 22"},
    {"{" BASE "inbounds:{i:{type:'mix',min_mtu:null}}}", "inbounds.i.min_mtu: invalid type: null, expected u16 at line 1 column 32"},
    {"{" BASE "inbounds:{i:{type:'mix',block_ipv6:null}}}", "inbounds.i.block_ipv6: invalid type: null, expected a boolean at line 1 column 35"},
    {"{" BASE "inbounds:{i:{type:'mix',port:1080.5}}}", "inbounds.i.port: invalid type: floating point `1080.5`, expected u16 at line 1 column 31"},
    {"{" BASE "inbounds:{i:{type:'mix',port:1e5}}}", "inbounds.i.port: invalid type: floating point `100000.0`, expected u16 at line 1 column 33"},
    {"{" BASE "inbounds:{i:{type:'mix',port:-1}}}", "inbounds.i.port: invalid value: integer `-1`, expected u16 at line 1 column 27"},
    {"{" BASE "inbounds:{i:{type:'tun',tun_fd:2147483648}}}", "inbounds.i.tun_fd: invalid value: integer `2147483648`, expected i32 at line 1 column 37"},
    {"{" BASE "inbounds:{i:{type:'t',tls:{sni:'a',server_name:'b'}}}}", "inbounds.i.tls: duplicate field `server_name` at line 1 column 48"},
    {"{" BASE "inbounds:{i:{type:'t',transport:{}}}}", "inbounds.i.transport: missing field `type` at line 1 column 32"},
    {"{" BASE "inbounds:{i:['mix','a',1]}}", "inbounds.i: invalid length 4, expected struct InboundConfig with 21 elements at line 1 column 30"},
    {"{" BASE "inbounds:{i:{type:'t',transport:['a','b','c']}}}", "inbounds.i.transport: invalid length 3, expected struct TransportConfig with 4 elements at line 1 column 43"},
    // Outbounds.
    {"{outbounds:{servers:{x:{}}},router:{}}", "outbounds.servers.x: missing field `type` at line 1 column 31"},
    {"{outbounds:{servers:{x:5}},router:{}}", "outbounds.servers.x: invalid type: integer `5`, expected struct OutboundConfig at line 1 column 30"},
    {"{outbounds:{servers:{x:{type:'direct',url:5}}},router:{}}", "outbounds.servers.x.url: invalid type: integer `5`, expected a string at line 1 column 53"},
    {"{outbounds:{servers:null},router:{}}", "outbounds.servers: invalid type: null, expected a map at line 1 column 28"},
    {"{outbounds:[{}],router:{}}", "outbounds: invalid length 1, expected struct Outbounds with 2 elements at line 1 column 17"},
    {"{outbounds:{servers:{x:{type:'t',disable_mux:null}}},router:{}}", "outbounds.servers.x.disable_mux: invalid type: null, expected a boolean at line 1 column 48"},
    {"{outbounds:{servers:{x:{type:'t',tls:[]}}},router:{}}", "outbounds.servers.x.tls: invalid length 1, expected struct OutboundTlsConfig with 8 elements at line 1 column 38"},
    {"{outbounds:{servers:{x:{type:'t',tls:{server_name:'a',sni:'b'}}}},router:{}}", "outbounds.servers.x.tls: duplicate field `server_name` at line 1 column 60"},
    // Router, rules, GeoIP.
    {"{outbounds:{},router:{mode:'Proxy'}}", "router.mode: unknown variant `Proxy`, expected one of `rule`, `proxy`, `direct` at line 1 column 40"},
    {"{outbounds:{},router:{default_mode:'fastest'}}", "router.default_mode: unknown variant `fastest`, expected one of `rule`, `proxy`, `direct` at line 1 column 50"},
    {"{outbounds:{},router:{default_mode:'rule',mode:'proxy'}}", "router: duplicate field `default_mode` at line 1 column 54"},
    {"{outbounds:{},router:{mode:1}}", "router.mode: expected value at line 1 column 34"},
    {"{outbounds:{},router:{mode:null}}", "router.mode: expected value at line 1 column 37"},
    {"{outbounds:{},router:{mode:{direct:1}}}", "router.mode: invalid type: integer `1`, expected unit at line 1 column 44"},
    {"{outbounds:{},router:{mode:{direct:null,proxy:null}}}", "router.mode: expected value at line 1 column 61"},
    // A second key fails the object before its first key is looked at.
    {"{outbounds:{},router:{mode:{fastest:null,proxy:null}}}", "router.mode: expected value at line 1 column 62"},
    {"{outbounds:{},router:{mode:{direct:1,proxy:null}}}", "router.mode: expected value at line 1 column 58"},
    {"{outbounds:{},router:{mode:{fastest:null}}}", "router.mode: unknown variant `fastest`, expected one of `rule`, `proxy`, `direct` at line 1 column 43"},
    {"{outbounds:{},router:{rules:[{},{},{port:[80,65536]}]}}", "router.rules[2].port[1]: invalid value: integer `65536`, expected u16 at line 1 column 58"},
    {"{outbounds:{},router:{rules:[{port:['80']}]}}", "router.rules[0].port[0]: invalid type: string \"80\", expected u16 at line 1 column 48"},
    {"{outbounds:{},router:{rules:[[null,null,null,null,null,null,null,null,null,null,null,null,null]]}}",
     "router.rules[0]: invalid length 13, expected struct RuleConfig with 14 elements at line 1 column 101"},
    {"{outbounds:{},router:{rules:[[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]}}",
     "router.rules[0]: trailing characters at line 1 column 110"},
    {"{outbounds:{},router:{rules:null}}", "router.rules: invalid type: null, expected a sequence at line 1 column 38"},
    {"{outbounds:{},router:['rule',[],{},{},5]}", "router: trailing characters at line 1 column 43"},
    {"{outbounds:{},router:null}", "router: invalid type: null, expected struct RouterConfig at line 1 column 29"},
    {"{outbounds:{},router:{db:{g:{path:'p'}}}}", "router.db.g: missing field `type` at line 1 column 48"},
    {"{outbounds:{},router:{db:{g:{type:'m'}}}}", "router.db.g: missing field `path` at line 1 column 48"},
    {"{outbounds:{},router:{db:{g:['m','p',null,null,null]}}}", "router.db.g: invalid length 5, expected struct GeoipDBConfig with 6 elements at line 1 column 60"},
    {"{outbounds:{},router:{geoip:{g:{ttl:1}}}}", "router.geoip.g: missing field `db` at line 1 column 48"},
    {"{outbounds:{},router:{geoip:{g:{db:'d',ttl:1}}}}", "router.geoip.g: missing field `ip_country` at line 1 column 57"},
    {"{outbounds:{},router:{geoip:{g:{db:'d',ip_country:[]}}}}", "router.geoip.g: missing field `ttl` at line 1 column 65"},
    {"{outbounds:{},router:{geoip:{g:{db:'d',ip_country:'CN',ttl:1}}}}", "router.geoip.g.ip_country: invalid type: string \"CN\", expected a sequence at line 1 column 66"},
    {"{outbounds:{},router:{geoip:{g:{db:'d',ip_country:[],ttl:-1}}}}", "router.geoip.g.ttl: invalid value: integer `-1`, expected u64 at line 1 column 73"},
    {"{outbounds:{},router:{geoip:{g:{db:'d',ip_country:[],ttl:80.0}}}}", "router.geoip.g.ttl: invalid type: floating point `80.0`, expected u64 at line 1 column 75"},
    {"{outbounds:{},router:{geoip:{g:['d',[],null,1]}}}", "router.geoip.g: invalid length 4, expected struct GeoipConfig with 5 elements at line 1 column 54"},
    // DNS.
    {"{" BASE "dns:{servers:{a:null}}}", "dns.servers.a: invalid type: null, expected struct DnsServerConfig at line 1 column 27"},
    {"{" BASE "dns:{servers:{a:['udp',null,null,null,null,null,null,null]}}}", "dns.servers.a: invalid length 8, expected struct DnsServerConfig with 10 elements at line 1 column 65"},
    {"{" BASE "dns:{servers:{a:['udp',null,null,null,null,null,null,null,null,false,1]}}}", "dns.servers.a: trailing characters at line 1 column 77"},
    {"{" BASE "dns:{servers:{a:{type:'udp',port:'53'}}}}", "dns.servers.a.port: invalid type: string \"53\", expected u16 at line 1 column 35"},
    {"{" BASE "dns:{servers:{a:{type:null}}}}", "dns.servers.a.type: invalid type: null, expected a string at line 1 column 35"},
    {"{" BASE "dns:{servers:{a:{type:'udp',reject_ipv6:null}}}}", "dns.servers.a.reject_ipv6: invalid type: null, expected a boolean at line 1 column 42"},
    {"{" BASE "dns:[{},'x',3]}", "dns: trailing characters at line 1 column 16"},
    // Log: one message whatever the fault, at the end of the log value, followed by what was
    // expected or by the fault the record form met.
    {"{" BASE "log:null}", "log: data did not match any variant of untagged enum LogConfig: log is a level text such as \"info\", or a record with at least level at line 1 column 11"},
    {"{" BASE "log:[]}", "log: data did not match any variant of untagged enum LogConfig: log is a level text such as \"info\", or a record with at least level at line 1 column 9"},
    {"{" BASE "log:5}", "log: data did not match any variant of untagged enum LogConfig: log is a level text such as \"info\", or a record with at least level at line 1 column 8"},
    {"{" BASE "log:{enable:false}}", "log: data did not match any variant of untagged enum LogConfig: log: missing field `level` at line 1 column 23"},
    {"{" BASE "log:{level:null}}", "log: data did not match any variant of untagged enum LogConfig: log.level: invalid type: null, expected a string at line 1 column 21"},
    {"{" BASE "log:{level:'info',backtrace:1}}", "log: data did not match any variant of untagged enum LogConfig: log.backtrace: expected value at line 1 column 37"},
    {"{" BASE "log:{level:'info',backtrace:'ON'}}", "log: data did not match any variant of untagged enum LogConfig: log.backtrace: unknown variant `ON`, expected one of `off`, `on`, `full` at line 1 column 40"},
    {"{" BASE "log:{level:'info',max_size:-1}}", "log: data did not match any variant of untagged enum LogConfig: log.max_size: invalid value: integer `-1`, expected u64 at line 1 column 37"},
    {"{" BASE "log:{level:'info',max_size:1.5}}", "log: data did not match any variant of untagged enum LogConfig: log.max_size: invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
    {"{" BASE "log:{level:'info',path:5}}", "log: data did not match any variant of untagged enum LogConfig: log.path: invalid type: integer `5`, expected a string at line 1 column 32"},
};

#undef BASE
#undef K_ROOT_HINT

// Runs the whole table inside one test, so the test framework reports a single name for all the
// rows. The text of the row is therefore streamed into each assertion; without it a failure would
// not tell which rule was hit. The order is to write the file, load it, make sure that loading
// failed, and then compare the message.
TEST(SchemaErrors, EachBrokenRuleGivesItsMessagePathAndPosition) {
    // Rows are plain pointers to string literals, so going over them by reference costs nothing
    // and needs no cleanup between rounds. Each round builds its own file and result, and no round
    // depends on what an earlier one left behind.
    for (const auto& c : kCases) {
        // The file object must stay alive for the whole round: its path is needed for loading and
        // again for building the expected message. Passing a temporary TempFile straight to
        // load_config would end its life with that statement.
        TempFile file(c.text);
        // Loading goes through the file entry point rather than read_config, which hands back only
        // a key path and a text. Just this outer layer knows the file name, so this is the call
        // that lets the prefix be checked as well.
        auto result = load_config(file.path());
        // This has to be a fatal check, because the lines below ask for the error and there is
        // none when loading succeeded. The price is that one text which loads by mistake ends the
        // test, and the rows after it are not tried; a wrong message, checked with EXPECT, lets
        // them go on.
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error().message(),
                  "configuration schema error in " + quote_path(file.path()) + ":\n  -> " + c.expected)
            << c.text;
        // A schema error tells everything in its one message. Even for log, where the fault met by
        // the record form is a second piece of information, that fault is part of the text and not
        // a nested cause.
        EXPECT_TRUE(result.error().causes().empty()) << c.text;
    }
}

}  // namespace
}  // namespace korvane::config
