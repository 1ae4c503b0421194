"""Test-step continuity: a child started under a running test case continues
the step numbering at (index + 1) * 1000, on the test case's latest
unfinished step, found on the call stack the child inherited."""

import inspect
import sys
from types import SimpleNamespace

import pytest

from fanrun_helpers import Harness, children, offsets  # noqa: F401  (fixtures)
from orbex.async_ import fanrun
from orbex.async_.fanrun import ChildLabor
from orbex.tribo.steps import Steps


def Done(**attrs):
    """A node the descent must not enter, or that is no Steps."""
    return SimpleNamespace(offset=0, **attrs)


def nested(leaf):
    """root -> [finished step, mid -> [leaf]]: the nodes root, mid, leaf."""
    mid = Steps([leaf])
    return Steps([Steps(), mid]), mid, leaf


def find(*harnesses):
    """_get_steps() as seen with `harnesses` on the stack, the last innermost."""
    if harnesses:
        return harnesses[0].call(find, *harnesses[1:])
    return ChildLabor(0, None)._get_steps()


def patch_inspect_stack(monkeypatch):
    """Replaces inspect.stack with one that lists the same frames and counts its calls."""
    calls, real = [], inspect.stack

    def stack(context=1):
        calls.append(context)
        return real(context)[1:]  # without this function's own frame

    monkeypatch.setattr(inspect, "stack", stack)
    return calls


@pytest.fixture(params=["standard-stack", "patched-stack"])
def stack_calls(request, monkeypatch):
    """The search walks the frames itself while inspect.stack is the standard
    one, and calls it once replaced: both find the same steps."""
    if request.param == "patched-stack":
        yield patch_inspect_stack(monkeypatch)
    else:
        yield None


# ---- the search, run in this process -------------------------------------------


@pytest.mark.usefixtures("stack_calls")
class TestSearch:
    @pytest.mark.parametrize(
        ("build", "path"),
        [
            pytest.param(lambda: Steps(), (), id="no-substeps"),
            pytest.param(lambda: Steps([Steps(), Steps()]), (-1,), id="last-of-siblings"),
            pytest.param(lambda: Steps([Steps([Steps()]), Steps()]), (-1,), id="only-the-last-is-followed"),
            pytest.param(lambda: Steps([Steps([Steps([Steps()])])]), (0, 0, 0), id="deepest"),
            pytest.param(lambda: Steps([Steps(), Done(steps=(Steps(),))]), (), id="last-substeps-a-tuple"),
            pytest.param(lambda: Steps([Done(steps=None)]), (), id="last-substeps-none"),
            pytest.param(lambda: Steps([Steps(), Done(steps=[])]), (-1,), id="non-steps-node-is-returned"),
            pytest.param(lambda: Done(steps=[Steps()]), (-1,), id="root-need-not-be-steps"),
        ],
    )
    def test_descends_to_the_latest_unfinished_step(self, build, path):
        root = build()
        expected = root
        for i in path:
            expected = expected.steps[i]
        assert find(Harness(root)) is expected

    @pytest.mark.parametrize(
        ("inner", "found"),
        [
            pytest.param(lambda: Harness(Steps()), "inner", id="inner-harness-wins"),
            pytest.param(lambda: Harness(Done(steps=[])), "inner", id="non-steps-ends-the-search"),
            pytest.param(lambda: Harness(internal={}), "outer", id="internal-without-steps"),
            pytest.param(lambda: Harness(internal={"steps": None}), "outer", id="steps-none"),
            pytest.param(lambda: Harness(internal=["steps"]), "outer", id="internal-not-a-dict"),
            pytest.param(lambda: Harness(parameters=False), "outer", id="no-parameters"),
            pytest.param(lambda: Harness(Steps([Steps(), object()])), "outer", id="descent-raises"),
        ],
    )
    def test_innermost_usable_harness_wins(self, inner, found):
        harnesses = {"outer": Harness(Steps()), "inner": inner()}
        assert find(harnesses["outer"], harnesses["inner"]) is harnesses[found].parameters.internal["steps"]

    def test_no_harness_finds_nothing(self):
        assert find() is None

    def test_cyclic_steps_are_skipped_not_followed_forever(self):
        loop = Steps()
        loop.steps.append(loop)
        outer = Steps()
        assert find(Harness(outer), Harness(loop)) is outer

    def test_a_patched_stack_is_called_once_per_search(self, stack_calls):
        steps = Steps()
        assert find(Harness(steps)) is steps
        if stack_calls is not None:
            assert stack_calls == [1]

    def test_stack_comes_from_the_module_inspect(self, monkeypatch):
        steps = Steps()
        frames = [
            SimpleNamespace(frame=SimpleNamespace(f_locals={})),
            SimpleNamespace(frame=SimpleNamespace(f_locals={"self": Harness(steps)})),
        ]
        monkeypatch.setattr(fanrun, "inspect", SimpleNamespace(stack=lambda: frames))
        assert ChildLabor(0, None)._get_steps() is steps

    def test_worker_holding_steps_itself_is_found_first(self):
        # The search starts in _get_steps' own frame, whose `self` is the worker.
        own = Steps()

        class Worker(ChildLabor):
            parameters = SimpleNamespace(internal={"steps": own})

        assert Worker(0, None)._get_steps() is own
        assert Harness(Steps()).call(Worker(0, None)._get_steps) is own

    def test_deep_step_tree_is_descended_within_the_recursion_limit(self, children):
        # The descent recurses once per level, so it reaches as deep as the
        # recursion limit lets Python code go. Probed in a child: running
        # out of C stack there must not take the test run down with it.
        def probe(depth):
            sys.setrecursionlimit(depth * 5)
            root = leaf = Steps()
            for _ in range(depth):
                leaf.steps.append(Steps())
                leaf = leaf.steps[-1]
            return find(Harness(root)) is leaf

        p = children.labor(target=probe, args=(20000,))
        assert children.run(p) == [(0, True, True)]
        assert p.exitcode == 0


# ---- the offset in forked children ---------------------------------------------


class TestOffsetInChildren:
    def test_children_continue_numbering_by_index(self, children):
        steps = Steps()
        labors = [children.labor(i, target=offsets, args=(steps,)) for i in range(3)]
        records = Harness(steps).call(children.run, *labors)
        assert records == [(0, True, (1000,)), (1, True, (2000,)), (2, True, (3000,))]
        assert steps.offset == 0  # only the children's copies change

    def test_index_is_converted_with_int(self, children):
        steps = Steps()
        records = Harness(steps).call(children.run, children.labor("3", target=offsets, args=(steps,)))
        assert records == [("3", True, (4000,))]

    def test_index_int_rejects_fails_the_child_before_the_target(self, children):
        steps = Steps()
        p = children.labor("three", target=offsets, args=(steps,))
        assert Harness(steps).call(children.run, p) == []
        assert p.exitcode == 1

    @pytest.mark.parametrize(
        ("build", "expected"),
        [
            pytest.param(lambda: nested(Steps()), (0, 0, 1000), id="steps-leaf"),
            pytest.param(lambda: nested(Done(steps=[])), (0, 0, 0), id="non-steps-leaf"),
        ],
    )
    def test_only_the_step_found_is_offset_and_only_if_steps(self, children, build, expected):
        nodes = build()
        root = nodes[0]
        records = Harness(root).call(children.run, children.labor(0, target=offsets, args=tuple(nodes)))
        assert records == [(0, True, expected)]

    @pytest.mark.parametrize(
        ("inner_internal", "expected"),
        [
            pytest.param("steps", (0, 2000), id="inner-wins"),
            pytest.param({}, (2000, 0), id="inner-without-steps-skipped"),
        ],
    )
    def test_innermost_harness_in_the_child(self, children, inner_internal, expected):
        outer_steps, inner_steps = Steps(), Steps()
        inner = Harness(inner_steps) if inner_internal == "steps" else Harness(internal=inner_internal)
        p = children.labor(1, target=offsets, args=(outer_steps, inner_steps))
        records = Harness(outer_steps).call(inner.call, children.run, p)
        assert records == [(1, True, expected)]

    def test_a_patched_inspect_stack_is_the_one_called_in_the_child(self, children, monkeypatch):
        calls = patch_inspect_stack(monkeypatch)
        steps = Steps()

        def seen():
            return len(calls), steps.offset

        records = Harness(steps).call(children.run, children.labor(0, target=seen))
        assert records == [(0, True, (1, 1000))]
        assert calls == []  # the child's calls, not this process's

    def test_no_harness_no_offset(self, children):
        steps = Steps()
        assert children.run(children.labor(2, target=offsets, args=(steps,))) == [(2, True, (0,))]
