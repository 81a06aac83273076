import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import type { Session } from './session/session'

type GuardSession = Pick<Session, 'restore' | 'isLoggedIn' | 'requireLogin'>

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: () => import('./pages/HomePage.vue') },
  {
    path: '/',
    component: () => import('./pages/WorkspaceLayout.vue'),
    meta: { requiresAuth: true },
    children: [
      { path: 'files', name: 'files', component: () => import('./pages/FilesPage.vue') },
      { path: 'my-shares', name: 'my-shares', component: () => import('./pages/SharesPage.vue') },
      { path: 'trash', name: 'trash', component: () => import('./pages/TrashPage.vue') },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

export function createAppRouter(session: GuardSession, history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes })
  router.beforeEach(async (to) => {
    if (!to.matched.some((record) => record.meta.requiresAuth)) return true
    await session.restore()
    if (session.isLoggedIn.value) return true
    // The prompt opens on the landing page; a successful sign-in runs the remembered navigation.
    const target = to.fullPath
    void session.requireLogin(() => void router.push(target))
    return '/'
  })
  return router
}
