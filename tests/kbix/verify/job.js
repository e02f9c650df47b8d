// A real job for the instrumented interpreter: numbers, strings, regular expressions, JSON,
// closures, sorting and exceptions thrown through the interpreter's frames.
function primes(n) {
  var sieve = [], out = [];
  for (var i = 2; i <= n; i++) {
    if (!sieve[i]) {
      out.push(i);
      for (var j = i * i; j <= n; j += i) sieve[j] = true;
    }
  }
  return out;
}
var memo = {};
function fib(n) { return n < 2 ? n : (memo[n] || (memo[n] = fib(n - 1) + fib(n - 2))); }
var p = primes(2000);
print("primes " + p.length + " last " + p[p.length - 1]);
print("fib " + fib(80));
var words = "the quick brown fox jumps over the lazy dog again and again".split(" ");
var counts = {};
words.forEach(function (w) { counts[w] = (counts[w] || 0) + 1; });
print("json " + JSON.stringify(counts));
print("parsed " + JSON.parse('{"a":[1,2,{"b":"c"}]}').a[2].b);
print("sorted " + words.slice().sort(function (a, b) { return a.length - b.length || (a < b ? -1 : 1); }).join(","));
print("regex " + "2026-12-22 and 1999-01-31".replace(/(\d+)-(\d+)-(\d+)/g, "$3/$2/$1"));
function thrower(depth) { if (depth == 0) throw new Error("bottom"); return thrower(depth - 1); }
try { thrower(50); } catch (e) { print("caught " + e.message); }
try { java.lang.Integer.parseInt("nope"); } catch (e) { print("java exception " + (e.javaException instanceof java.lang.NumberFormatException)); }
var acc = 0;
for (var k = 0; k < 20000; k++) acc = (acc * 31 + k) % 1000003;
print("acc " + acc);
