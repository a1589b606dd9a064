#include "review/Words.h"

namespace vl {

WordSet::WordSet(std::initializer_list<const WordSet*> sets) {
    for (const WordSet* set : sets) {
        for (std::u16string_view word : set->words_) {
            insert(word);
        }
    }
}

WordSet::WordSet(const WordSet& other) : WordSet({&other}) {}

WordSet& WordSet::operator=(const WordSet& other) {
    if (this != &other) {
        WordSet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void WordSet::insert(std::u16string_view word) {
    if (words_.contains(word)) {
        return;
    }
    storage_.push_back(std::make_unique<std::u16string>(word));
    words_.insert(*storage_.back());
}

WordSet Words::set(std::u16string_view list) {
    WordSet set;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t space = list.find(u' ', start);
        if (space == std::u16string_view::npos) {
            space = list.size();
        }
        if (space > start) {
            set.insert(list.substr(start, space - start));
        }
        start = space + 1;
    }
    return set;
}

const WordSet& Words::c() {
    static const WordSet words =
        set(u"auto break case char const continue default do double else enum extern float for goto if "
            u"inline int long register restrict return short signed sizeof static struct switch typedef "
            u"union unsigned void volatile while bool true false NULL nullptr _Bool");
    return words;
}

const WordSet& Words::cTypes() {
    static const WordSet words = set(u"size_t ssize_t int8_t int16_t int32_t int64_t uint8_t uint16_t "
                                     u"uint32_t uint64_t uintptr_t intptr_t ptrdiff_t FILE");
    return words;
}

const WordSet& Words::cpp() {
    static const WordSet words =
        set(u"alignas alignof and asm catch class concept consteval constexpr constinit co_await co_return "
            u"co_yield decltype delete explicit export friend mutable namespace new noexcept not operator or "
            u"override final private protected public requires static_assert static_cast dynamic_cast "
            u"reinterpret_cast const_cast template this thread_local throw try typeid typename using virtual "
            u"xor std string vector");
    return words;
}

const WordSet& Words::objectiveC() {
    static const WordSet words = set(u"id self super nil Nil YES NO SEL IMP BOOL instancetype nonatomic "
                                     u"atomic strong weak copy assign readonly readwrite nullable nonnull");
    return words;
}

const WordSet& Words::csharp() {
    static const WordSet words = set(
        u"abstract as async await base bool break byte case catch char checked class const continue decimal "
        u"default delegate do double else enum event explicit extern false finally fixed float for foreach "
        u"get goto if implicit in init int interface internal is lock long namespace new null object "
        u"operator out override params partial private protected public readonly record ref return sbyte "
        u"sealed set short sizeof stackalloc static string struct switch this throw true try typeof uint "
        u"ulong unchecked unsafe ushort using value var virtual void volatile when where while with yield");
    return words;
}

const WordSet& Words::java() {
    static const WordSet words =
        set(u"abstract assert boolean break byte case catch char class const continue default do double else "
            u"enum extends final finally float for goto if implements import instanceof int interface long "
            u"native new null package permits private protected public record return sealed short static "
            u"strictfp super switch synchronized this throw throws transient true false try var void "
            u"volatile while yield");
    return words;
}

const WordSet& Words::groovy() {
    static const WordSet words = set(u"def as in it trait");
    return words;
}

const WordSet& Words::kotlin() {
    static const WordSet words =
        set(u"abstract actual annotation as break by catch class companion const constructor continue "
            u"crossinline data do dynamic else enum expect external false field final finally for fun get if "
            u"import in infix init inline inner interface internal is it lateinit noinline null object open "
            u"operator out override package private protected public reified return sealed set super suspend "
            u"tailrec this throw true try typealias typeof val value var vararg when where while");
    return words;
}

const WordSet& Words::scala() {
    static const WordSet words =
        set(u"abstract case catch class def do else enum extends export false final finally for forSome "
            u"given if implicit import lazy match new null object override package private protected return "
            u"sealed super then this throw trait true try type using val var while with yield");
    return words;
}

const WordSet& Words::swift() {
    static const WordSet words =
        set(u"actor any as associatedtype async await borrowing break case catch class consuming continue "
            u"convenience default defer deinit didSet do dynamic else enum extension fallthrough false "
            u"fileprivate final for func get guard if import in indirect infix init inout internal is "
            u"isolated lazy let macro mutating nil nonisolated nonmutating open operator optional override "
            u"package postfix precedencegroup prefix private protocol public repeat required rethrows return "
            u"self Self set some static struct subscript super switch throw throws true try typealias "
            u"unowned var weak where while willSet");
    return words;
}

const WordSet& Words::go() {
    static const WordSet words =
        set(u"break case chan const continue default defer else fallthrough for func go goto if import "
            u"interface map package range return select struct switch type var true false nil iota any bool "
            u"byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 rune string uint "
            u"uint8 uint16 uint32 uint64 uintptr make new len cap append copy delete panic recover");
    return words;
}

const WordSet& Words::rust() {
    static const WordSet words =
        set(u"as async await break const continue crate dyn else enum extern false fn for if impl in let "
            u"loop match mod move mut pub ref return self Self static struct super trait true type union "
            u"unsafe use where while i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char "
            u"str String Vec Option Some None Result Ok Err Box");
    return words;
}

const WordSet& Words::javascript() {
    static const WordSet words =
        set(u"abstract any as asserts async await bigint boolean break case catch class const constructor "
            u"continue debugger declare default delete do else enum export extends false finally for from "
            u"function get if implements import in infer instanceof interface is keyof let module namespace "
            u"never new null number object of override package private protected public readonly return "
            u"satisfies set static string super switch symbol this throw true try type typeof undefined "
            u"unique unknown var void while with yield");
    return words;
}

const WordSet& Words::dart() {
    static const WordSet words =
        set(u"abstract as assert async await base break case catch class const continue covariant default "
            u"deferred do dynamic else enum export extends extension external factory false final finally "
            u"for get hide if implements import in interface is late library mixin new null on operator part "
            u"required rethrow return sealed set show static super switch sync this throw true try typedef "
            u"var void when while with yield int double num String bool List Map Set Future Stream");
    return words;
}

const WordSet& Words::php() {
    static const WordSet words =
        set(u"abstract and array as break callable case catch class clone const continue declare default do "
            u"echo else elseif empty enddeclare endfor endforeach endif endswitch endwhile enum extends "
            u"final finally fn for foreach function global goto if implements include include_once "
            u"instanceof insteadof interface isset list match namespace new null or print private protected "
            u"public readonly require require_once return static switch throw trait true false try unset use "
            u"var while xor yield self parent");
    return words;
}

const WordSet& Words::zig() {
    static const WordSet words =
        set(u"addrspace align allowzero and anyframe anytype asm async await break callconv catch comptime "
            u"const continue defer else enum errdefer error export extern fn for if inline linksection "
            u"noalias noinline nosuspend opaque or orelse packed pub resume return struct suspend switch "
            u"test threadlocal try union unreachable usingnamespace var volatile while true false null "
            u"undefined void bool type u8 u16 u32 u64 usize i8 i16 i32 i64 isize f32 f64");
    return words;
}

const WordSet& Words::solidity() {
    static const WordSet words =
        set(u"abstract address anonymous as assembly bool break bytes calldata catch constant constructor "
            u"continue contract delete do else emit enum event external fallback false for function if "
            u"immutable import indexed interface internal is library mapping memory modifier new override "
            u"payable pragma private public pure receive return returns revert storage string struct true "
            u"try type uint uint256 int int256 unchecked using view virtual while");
    return words;
}

const WordSet& Words::protobuf() {
    static const WordSet words =
        set(u"syntax package import option message enum service rpc returns repeated optional required oneof "
            u"map reserved extend stream true false double float int32 int64 uint32 uint64 sint32 sint64 "
            u"fixed32 fixed64 sfixed32 sfixed64 bool string bytes");
    return words;
}

const WordSet& Words::graphql() {
    static const WordSet words = set(u"query mutation subscription fragment on type interface union enum "
                                     u"scalar input extend schema directive implements true false null");
    return words;
}

const WordSet& Words::python() {
    static const WordSet words =
        set(u"and as assert async await break case class continue def del elif else except False finally for "
            u"from global if import in is lambda match None nonlocal not or pass raise return self True try "
            u"type while with yield");
    return words;
}

const WordSet& Words::pythonTypes() {
    static const WordSet words =
        set(u"int float str bytes bool list dict set tuple object type None print len range");
    return words;
}

const WordSet& Words::ruby() {
    static const WordSet words =
        set(u"BEGIN END alias and begin break case class def defined? do else elsif end ensure false for if "
            u"in module next nil not or redo rescue retry return self super then true undef unless until "
            u"when while yield require require_relative attr_accessor attr_reader attr_writer private "
            u"protected public puts");
    return words;
}

const WordSet& Words::shell() {
    static const WordSet words =
        set(u"if then else elif fi case esac for select while until do done in function time coproc return "
            u"exit break continue local export readonly declare typeset unset shift source alias set eval "
            u"exec trap echo printf cd test true false");
    return words;
}

const WordSet& Words::powershell() {
    static const WordSet words = set(u"begin break catch class continue data define do dynamicparam else "
                                     u"elseif end exit filter finally for foreach from function if in param "
                                     u"process return switch throw trap try until using var while workflow");
    return words;
}

const WordSet& Words::perl() {
    static const WordSet words =
        set(u"my our local sub if elsif else unless while until for foreach do last next redo return use "
            u"require package BEGIN END and or not eq ne lt gt le ge cmp print");
    return words;
}

const WordSet& Words::r() {
    static const WordSet words = set(
        u"if else repeat while function for in next break TRUE FALSE NULL Inf NaN NA library require return");
    return words;
}

const WordSet& Words::elixir() {
    static const WordSet words =
        set(u"after alias and case catch cond def defdelegate defexception defguard defimpl defmacro "
            u"defmodule defp defprotocol defstruct do else end false fn for if import in nil not or quote "
            u"raise receive require rescue true try unless unquote use when with");
    return words;
}

const WordSet& Words::julia() {
    static const WordSet words =
        set(u"abstract baremodule begin break catch const continue do else elseif end export false finally "
            u"for function global if import in let local macro module mutable quote return struct true try "
            u"type using where while");
    return words;
}

const WordSet& Words::yaml() {
    static const WordSet words =
        set(u"true false null yes no on off True False Null Yes No On Off TRUE FALSE NULL");
    return words;
}

const WordSet& Words::dockerfile() {
    static const WordSet words = set(u"from as run cmd label maintainer expose env add copy entrypoint "
                                     u"volume user workdir arg onbuild stopsignal healthcheck shell");
    return words;
}

const WordSet& Words::makefile() {
    static const WordSet words =
        set(u"ifeq ifneq ifdef ifndef else endif include define endef export override vpath");
    return words;
}

const WordSet& Words::cmake() {
    static const WordSet words =
        set(u"if else elseif endif foreach endforeach while endwhile function endfunction macro endmacro set "
            u"unset option project add_executable add_library target_link_libraries "
            u"target_include_directories find_package include return message cmake_minimum_required");
    return words;
}

const WordSet& Words::terraform() {
    static const WordSet words =
        set(u"resource data variable output locals module provider terraform for_each count depends_on "
            u"lifecycle dynamic true false null for in if");
    return words;
}

const WordSet& Words::nix() {
    static const WordSet words =
        set(u"let in with rec inherit if then else assert import true false null or");
    return words;
}

const WordSet& Words::sql() {
    static const WordSet words =
        set(u"add all alter and any as asc begin between by case cascade check column commit constraint "
            u"create cross database default delete desc distinct drop else end except exists false foreign "
            u"from full group having if in index inner insert intersect into is join key left like limit not "
            u"null offset on or order outer primary references replace returning right rollback select set "
            u"table then to transaction true truncate union unique update using values view when where with");
    return words;
}

const WordSet& Words::sqlTypes() {
    static const WordSet words =
        set(u"int integer bigint smallint serial bigserial decimal numeric real float double varchar char "
            u"text boolean bool date time timestamp timestamptz interval json jsonb uuid blob bytea");
    return words;
}

const WordSet& Words::lua() {
    static const WordSet words = set(u"and break do else elseif end false for function goto if in local nil "
                                     u"not or repeat return then true until while self");
    return words;
}

const WordSet& Words::haskell() {
    static const WordSet words =
        set(u"case class data default deriving do else family forall foreign if import in infix infixl "
            u"infixr instance let module newtype of then type where qualified as hiding");
    return words;
}

const WordSet& Words::erlang() {
    static const WordSet words =
        set(u"after and andalso band begin bnot bor bsl bsr bxor case catch cond div end fun if let not of "
            u"or orelse receive rem try when xor module export import define record");
    return words;
}

const WordSet& Words::lisp() {
    static const WordSet words =
        set(u"defun defmacro defvar defparameter defn defn- def let let* lambda fn if when unless cond case "
            u"and or not progn loop do quote setq setf require ns import");
    return words;
}

const WordSet& Words::css() {
    static const WordSet words = set(u"important inherit initial unset revert none auto");
    return words;
}

} // namespace vl
